# Sourced by the scripts that install the Debian packages they need.

# The clang the fuzz targets are built with, and whose sanitizer and libFuzzer runtimes they link.
clang_major=14

# True when the Debian package is installed.
package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs those of the given Debian packages that are missing, as root or through sudo, without
# questions. Prints nothing when none is missing.
install_missing_packages() {
  local package
  local missing=()
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  "${as_root[@]}" apt-get update -qq
  case " ${missing[*]} " in
    *" tshark "*)
      # tshark reads the captures in the tests; it must not ask whether to install dumpcap setuid.
      echo "wireshark-common wireshark-common/install-setuid boolean false" |
        "${as_root[@]}" debconf-set-selections ;;
  esac
  # Through env, so that sudo does not drop the variable from the environment.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}
