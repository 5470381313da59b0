#include "tests/app/AppTestSupport.h"

#include "app/DefConfig.h"
#include "app/OndabarApp.h"
#include "app/platform/QtMainQueue.h"
#include "app/platform/UserDefaults.h"
#include "app/views/TrayModuleLoader.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ondabar::test {

const TrayModule& trayModule() {
    // The static initialiser loads the module once, on the first call. A failed load aborts the
    // process, since there would be nothing for the returned reference to refer to.
    static const TrayModule* const module = [] {
        std::string error;
        const TrayModule* loaded = TrayModuleLoader::loadFile(ONDABAR_TRAY_MODULE_PATH, &error);
        if (!loaded) {
            std::fprintf(stderr, "app_tests: the tray module does not load: %s\n", error.c_str());
            std::abort();
        }
        return loaded;
    }();
    return *module;
}

// Tests the condition before processing events, so one that already holds returns at once. With a
// timeout of 0 it is tested twice and no event is processed.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // `processEvents` returns as soon as nothing is pending; the short sleep keeps the loop
        // from using a full core.
        QThread::usleep(500);
    }
    return true;
}

// Always runs the full time, which suits checks that something does not happen.
void spinFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

FreshPreferences::FreshPreferences() {
    DefConfig::sharedInstance().setDefaults(std::make_shared<UserDefaults>(file()));
}

FreshPreferences::~FreshPreferences() {
    // DefConfig is shared by the whole process, so it must let go of this test's file. Nothing can
    // be created below /dev/null, as it is not a folder.
    DefConfig::sharedInstance().setDefaults(
        std::make_shared<UserDefaults>(std::filesystem::path("/dev/null/none")));
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler)
    : handler_(std::move(handler)) {
    // Port 0 lets the system choose a free port, which `baseUrl` reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the loop takes them all.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    server_.close();
}

QString ScriptedHttpServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort());
}

int ScriptedHttpServer::countPath(const QByteArray& path) const {
    int n = 0;
    for (const auto& r : requests_) {
        // Compares the path without its query, so song requests for different channels count
        // together.
        n += r.path() == path ? 1 : 0;
    }
    return n;
}

ScriptedHttpServer::Response ScriptedHttpServer::json(const QByteArray& body, int status,
                                                      const QByteArray& reason) {
    Response r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    return r;
}

void ScriptedHttpServer::readFrom(QTcpSocket* socket) {
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    pending_.remove(socket);
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
    }
    requests_.append(request);
    const Response response = handler_(request);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " " + response.reason + "\r\n";
    if (!response.contentType.isEmpty()) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    for (const auto& [name, value] : response.extraHeaders) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    if (response.held) {
        held_.append({QPointer<QTcpSocket>(socket), out});
        return;
    }
    socket->write(out);
    socket->disconnectFromHost();
}

void ScriptedHttpServer::releaseHeld(qsizetype count) {
    const qsizetype n = count < 0 ? held_.size() : std::min(count, held_.size());
    const auto held = held_.mid(0, n);
    held_.remove(0, n);
    for (const auto& [socket, out] : held) {
        if (socket) {
            socket->write(out);
            socket->disconnectFromHost();
        }
    }
}

namespace {

// The process-wide stage every app test runs on: the tray's application object (from the tray
// module of this build, so that its status item and menus can be tested too) on the offscreen Qt
// platform, a private session bus (when dbus-daemon is installed), and a private configuration
// folder.
class AppTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        config_ = std::make_unique<TemporaryFolder>();
        ::setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!std::getenv("ONDABAR_TEST_CHILD")) {
            startBus();
        }
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        app_.reset(trayModule().createApplication(argc, argv, &TrayModuleLoader::host()));
        QCoreApplication::setApplicationName(QStringLiteral("ondabar"));
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        installMainQueue(std::make_shared<QtMainQueue>(app_.get()));
    }
    void TearDown() override {
        installMainQueue(nullptr);
        app_.reset();
        if (busPid_ > 0) {
            ::kill(busPid_, SIGTERM);
            ::waitpid(busPid_, nullptr, 0);
        }
        config_.reset();
    }

private:
    // A session bus of the test process's own: a child that dies with it (also when the test is
    // killed), so no bus is left behind.
    void startBus() {
        int address[2];
        if (::pipe2(address, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(address[1], 3);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
            ::_exit(127);
        }
        ::close(address[1]);
        std::string text;
        char buffer[512];
        ssize_t n = 0;
        while (!text.ends_with('\n') && (n = ::read(address[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(address[0]);
        if (pid < 0 || !text.ends_with('\n')) {
            return; // no dbus-daemon: the tests that need a bus skip
        }
        text.pop_back();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
        busPid_ = pid;
    }

    std::unique_ptr<TemporaryFolder> config_;
    std::unique_ptr<QCoreApplication> app_;
    pid_t busPid_ = -1;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new AppTestEnvironment());

} // namespace

} // namespace ondabar::test

#if defined(__SANITIZE_THREAD__)
// Qt, GLib and libdbus are not built with ThreadSanitizer; their hand-offs are suppressed by
// tests/tsan.supp (the tsan test preset). The tests start helper processes (the preferences
// child, playerctl) from a process that already runs threads; the children only exec.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

#endif
