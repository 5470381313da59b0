#include "app/views/tray/PromptDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondabar {

PromptDialog::PromptDialog(Prompt prompt)
    : prompt_(std::move(prompt)) {
    setWindowTitle(prompt_.title);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    if (!prompt_.message.isEmpty()) {
        auto* message = new QLabel(prompt_.message, this);
        message->setTextFormat(Qt::PlainText); // a reason may quote outside text
        message->setWordWrap(true);
        layout->addWidget(message);
    }
    auto* form = new QFormLayout();
    for (const PromptField& field : prompt_.fields) {
        auto* edit = new QLineEdit(field.text, this);
        edit->setMinimumWidth(320);
        if (field.optional) {
            edit->setPlaceholderText(tr("optional"));
        }
        form->addRow(field.label + QLatin1Char(':'), edit);
        edits_.push_back(edit);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        answer(true);
        close();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] {
        answer(false);
        close();
    });
}

PromptDialog::~PromptDialog() {
    answer(false);
}

void PromptDialog::answer(bool accepted) {
    if (answered_) {
        return;
    }
    answered_ = true;
    auto answered = std::move(prompt_.answered);
    if (!answered) {
        return;
    }
    if (!accepted) {
        answered(std::nullopt);
        return;
    }
    std::vector<QString> answers;
    for (const QLineEdit* edit : edits_) {
        answers.push_back(edit->text().trimmed());
    }
    answered(std::move(answers));
}

} // namespace ondabar
