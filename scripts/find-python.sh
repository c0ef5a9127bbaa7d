#!/usr/bin/env bash
# Prints the path of a CPython 3.9 interpreter, looking in this order: $PYTHON,
# python3.9 on PATH, pyenv's 3.9 installs, the usual system locations.
# Exits 1 with a message naming what to install when none is found.
set -u
works() { [ -n "$1" ] && "$1" -c 'import sys; assert sys.version_info[:2] == (3, 9)' >/dev/null 2>&1; }

if [ -n "${PYTHON:-}" ]; then
  if works "$PYTHON"; then command -v "$PYTHON"; exit 0; fi
  echo "find-python: \$PYTHON=$PYTHON is not a working CPython 3.9" >&2; exit 1
fi
if works "$(command -v python3.9 2>/dev/null)"; then command -v python3.9; exit 0; fi
if command -v pyenv >/dev/null 2>&1; then
  for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.9(\.[0-9]+)?$' | sort -t. -k3 -n -r); do
    cand="$(pyenv root)/versions/$v/bin/python3.9"
    if works "$cand"; then echo "$cand"; exit 0; fi
  done
fi
for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9*/bin/python3.9 /usr/local/bin/python3.9 /usr/bin/python3.9; do
  if works "$cand"; then echo "$cand"; exit 0; fi
done
echo "find-python: no CPython 3.9 found. Install one (pyenv install 3.9, or your" \
     "distribution's python3.9 and python3.9-dev), or set PYTHON=/path/to/python3.9." >&2
exit 1
