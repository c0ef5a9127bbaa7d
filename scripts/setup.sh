#!/usr/bin/env bash
# Prepares a fresh machine for building and testing velder:
#   * Debian packages (as root, when missing): g++, clang (15 or newer), GoogleTest, Boost headers
#     (the ring benchmark compares against boost::lockfree), util-linux (setpriv);
#   * a virtual environment at $VENV (default .venv) of the CPython that
#     $PYTHON names (default 3.9; see scripts/find-python.sh) with the build
#     and test dependencies from PyPI, as pyproject.toml lists them.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="${VENV:-.venv}"
EXTRAS="${EXTRAS:-test}"

need_apt=()
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
# The tests also compile the extension modules with a Clang of at least 15
# (Debian 12's default clang is 14, too old: clang-16 there).
have_clang() {
  local c v
  for c in clang++ clang++-{15..25}; do
    v="$("$c" -dumpversion 2>/dev/null)" && [ "${v%%.*}" -ge 15 ] && return 0
  done
  return 1
}
have_clang || need_apt+=(clang-16)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
[ -f /usr/include/boost/lockfree/spsc_queue.hpp ] || need_apt+=(libboost-dev)
command -v setpriv >/dev/null 2>&1 || need_apt+=(util-linux)
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing Debian packages: ${need_apt[*]}"
    apt-get update -qq
    # Where clang-16 is not packaged, the default clang is newer.
    if [[ " ${need_apt[*]} " == *" clang-16 "* ]] && ! apt-cache show clang-16 >/dev/null 2>&1; then
      need_apt=("${need_apt[@]/clang-16/clang}")
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
  else
    echo "setup: please install: ${need_apt[*]} (needs root and apt-get)" >&2
    exit 1
  fi
fi

PY="$(scripts/find-python.sh "${PYTHON:-3.9}")"
PYVER="$(scripts/find-python.sh --version "$PY")"
if [ ! -x "$VENV/bin/python" ] || [ "$(scripts/find-python.sh --version "$VENV/bin/python" 2>/dev/null)" != "$PYVER" ]; then
  echo "setup: creating $VENV with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
# The stamp is named after the dependency lists and holds the extras already
# installed from them, so a run that asks for fewer extras than an earlier
# one installed (make test after make demo) installs nothing.
stamp="$VENV/.velder-deps-$(cat pyproject.toml scripts/setup.sh | cksum | cut -d' ' -f1)"
have="$(cat "$stamp" 2>/dev/null || true)"
missing=""
for extra in ${EXTRAS//,/ }; do
  case ",$have," in *",$extra,"*) ;; *) missing="$missing,$extra";; esac
done
if [ ! -f "$stamp" ] || [ -n "$missing" ]; then
  EXTRAS="$(printf '%s\n' ${have//,/ } ${EXTRAS//,/ } | sort -u | paste -sd, -)"
  echo "setup: installing Python build and $EXTRAS dependencies into $VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  # tomllib is in the standard library from 3.11; tomli is the same parser.
  "$VENV/bin/python" -c 'import tomllib' 2>/dev/null || "$VENV/bin/python" -m pip install -q "tomli>=1.1"
  # The package is built without build isolation (make build), so the build
  # backend's requirements, CMake and Ninja go into the venv itself.
  deps="$("$VENV/bin/python" - "$EXTRAS" <<'PY'
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    meta = tomllib.load(f)
extras = meta["project"].get("optional-dependencies", {})
out = list(meta["build-system"]["requires"]) + ["cmake>=3.21", "ninja"]
for extra in filter(None, sys.argv[1].split(",")):
    if extra not in extras:
        sys.exit("setup: pyproject.toml has no extra %r" % extra)
    out += extras[extra]
print("\n".join(out))
PY
)"
  mapfile -t dep_list <<<"$deps"
  "$VENV/bin/python" -m pip install -q "${dep_list[@]}"
  rm -f "$VENV"/.velder-deps-*
  echo "$EXTRAS" >"$stamp"
fi
