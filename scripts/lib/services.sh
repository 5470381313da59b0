# The system services that Debian packages installed only for the tests bring with them: the tests
# start their own servers on loopback, so these are installed with their services kept from
# starting and then disabled (scripts/bootstrap --tests), and scripts/test checks that they stay so.
# A package the machine had for its own use (not installed by scripts/bootstrap) is left alone.

# "package:service" pairs.
ONDABAR_TEST_SERVICES=(icecast2:icecast2 nginx-light:nginx)
# Where scripts/bootstrap notes the packages it installed for the tests.
ONDABAR_TEST_PACKAGES_NOTE=/var/lib/ondabar/packages-installed-for-tests

# True when PACKAGE was installed by scripts/bootstrap for the tests: noted by it, or (machines
# set up before the note existed) installed by an apt-get command line that also installed the
# station's tag library, which nothing but this project's bootstrap asks for beside a web server.
installed_for_tests() {
  local package=$1
  grep -qx "$package" "$ONDABAR_TEST_PACKAGES_NOTE" 2>/dev/null && return 0
  zgrep -h '^Commandline: apt-get install' /var/log/apt/history.log* 2>/dev/null |
    grep -w -- "$package" | grep -qw -- libtag1-dev
}

# True when the system starts SERVICE at boot: enabled for systemd where systemd runs, or an
# S link in the runlevels 2-5 of the init scripts.
service_enabled() {
  local service=$1
  if [ -d /run/systemd/system ]; then
    case $(systemctl is-enabled "$service" 2>/dev/null) in
      enabled | enabled-runtime | alias | linked | linked-runtime) return 0 ;;
    esac
  fi
  compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$service" >/dev/null
}

# Disables SERVICE; where systemd runs it is stopped too (systemd stops its own unit only).
# Without systemd no init started it: the packages were installed with starts denied.
disable_service() {
  local service=$1
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if [ -d /run/systemd/system ]; then
    "${sudo[@]}" systemctl disable --now "$service" >/dev/null 2>&1 || return 1
  fi
  if [ -x "/etc/init.d/$service" ]; then
    "${sudo[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || return 1
  fi
  ! service_enabled "$service"
}

# Prints each service of a package installed for the tests that the system still starts at boot;
# false when there is one.
test_services_disabled() {
  local pair package service ok=0
  for pair in "${ONDABAR_TEST_SERVICES[@]}"; do
    package=${pair%%:*} service=${pair#*:}
    if installed_for_tests "$package" && service_enabled "$service"; then
      echo "$service"
      ok=1
    fi
  done
  return $ok
}
