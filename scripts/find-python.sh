#!/usr/bin/env bash
# Finds CPython interpreters for building and testing velder.
#
#   find-python.sh [CHOICE]            the path of the interpreter CHOICE names
#   find-python.sh --version [CHOICE]  its version, as MAJOR.MINOR (e.g. 3.12)
#   find-python.sh --all               every supported CPython found, one per
#                                      line as "VERSION PATH", oldest first
#   find-python.sh --supported         the supported versions, one per line
#
# CHOICE is a version (3.12), a command (python3.12) or a path
# (/opt/py/bin/python3); without one, $PYTHON, and without that 3.9. A version
# is looked up in this order: pythonX.Y on PATH, `pyenv prefix X.Y`, pyenv's
# installs (newest patch release first), the usual system locations; an
# interpreter with its development headers wins over one without.
# Exits 1 with a message naming what to install when nothing fits.
set -u

# The versions velder is built and tested for; keep in step with
# requires-python and the classifiers in pyproject.toml.
SUPPORTED="3.9 3.10 3.11 3.12 3.13"

# Prints MAJOR.MINOR of a working CPython at $1, or fails.
version_of() {
  [ -n "$1" ] || return 1
  "$1" -c 'import sys, platform
assert platform.python_implementation() == "CPython"
print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

is_supported() { case " $SUPPORTED " in *" $1 "*) return 0;; esac; return 1; }

# Prints the interpreter's own path (a pyenv shim or a symlink on PATH
# resolves to the executable it runs, so a venv made from it stays valid).
real_path() { "$1" -c 'import sys; print(sys.executable)' 2>/dev/null; }

# Prints the candidate paths of a CPython X.Y ($1), in the order of lookup.
candidates() {
  local want="$1" prefix root="" dir
  command -v "python$want" 2>/dev/null
  if command -v pyenv >/dev/null 2>&1; then
    prefix="$(pyenv prefix "$want" 2>/dev/null | head -1)"
    [ -n "$prefix" ] && echo "$prefix/bin/python$want"
    root="$(pyenv root 2>/dev/null)"
  fi
  # Newest patch release first: sort the installs by their third number.
  for dir in $(ls -d "${root:-${PYENV_ROOT:-$HOME/.pyenv}}/versions/$want".* \
                    "${PYENV_ROOT:-$HOME/.pyenv}/versions/$want".* 2>/dev/null \
               | sort -t. -k3,3n -r -u); do
    echo "$dir/bin/python$want"
  done
  echo "/usr/local/bin/python$want"
  echo "/usr/bin/python$want"
}

has_headers() {
  "$1" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null
}

# Prints the path of a CPython X.Y ($1), or fails. An interpreter with its
# development headers (Python.h) is preferred; one without is taken only when
# there is no other, and the build then says what to install.
find_version() {
  local want="$1" cand fallback=""
  while read -r cand; do
    [ "$(version_of "$cand")" = "$want" ] || continue
    if has_headers "$cand"; then real_path "$cand"; return 0; fi
    [ -n "$fallback" ] || fallback="$cand"
  done < <(candidates "$want")
  [ -n "$fallback" ] && real_path "$fallback"
}

# Prints the path of the interpreter CHOICE ($1) names, or fails with a message.
resolve() {
  local choice="$1" path ver
  if [[ "$choice" =~ ^[0-9]+\.[0-9]+$ ]]; then
    if ! is_supported "$choice"; then
      echo "find-python: velder supports CPython $SUPPORTED, not $choice" >&2; return 1
    fi
    if path="$(find_version "$choice")"; then echo "$path"; return 0; fi
    echo "find-python: no CPython $choice found. Install one (pyenv install $choice, or your" \
         "distribution's python$choice and python$choice-dev), or set PYTHON=/path/to/python$choice." >&2
    # Any other supported version found works as well: name it.
    local others="" v
    for v in $SUPPORTED; do
      [ "$v" != "$choice" ] && find_version "$v" >/dev/null && others="$others $v"
    done
    if [ -n "$others" ]; then
      echo "find-python: found CPython$others: use one with PYTHON=X.Y, for example" \
           "make test PYTHON=${others##* }" >&2
    fi
    return 1
  fi
  path="$(command -v "$choice" 2>/dev/null)"
  ver="$(version_of "$path")"
  # pythonX.Y that is not on PATH, or is a pyenv shim of a version pyenv has
  # not activated, is looked up as the version X.Y.
  if [ -z "$ver" ] && [[ "$choice" =~ ^python([0-9]+\.[0-9]+)$ ]]; then
    resolve "${BASH_REMATCH[1]}"; return
  fi
  if [ -z "$ver" ]; then
    echo "find-python: PYTHON=$choice is not a working CPython interpreter" >&2; return 1
  fi
  if ! is_supported "$ver"; then
    echo "find-python: PYTHON=$choice is CPython $ver; velder supports $SUPPORTED" >&2; return 1
  fi
  real_path "$path"
}

case "${1:-}" in
  --supported)
    printf '%s\n' $SUPPORTED
    ;;
  --all)
    found=0
    for v in $SUPPORTED; do
      if p="$(find_version "$v")"; then echo "$v $p"; found=1; fi
    done
    [ $found = 1 ] || { echo "find-python: no CPython of $SUPPORTED found" >&2; exit 1; }
    ;;
  --version)
    p="$(resolve "${2:-${PYTHON:-3.9}}")" || exit 1
    version_of "$p"
    ;;
  *)
    resolve "${1:-${PYTHON:-3.9}}" || exit 1
    ;;
esac
