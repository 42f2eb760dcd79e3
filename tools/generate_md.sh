#!/usr/bin/env bash
# Regenerate the real-MD fixtures under tests/data/md: installs GROMACS (Debian's
# package "gromacs", as root through apt-get) and GenIce2 (its own Python 3.12
# environment, as tools/generate_structures.sh does), then runs
# tools/generate_md.py with the project's Python. Runs take tens of minutes on
# six threads; never run in CI.
#   tools/generate_md.sh [generate_md.py arguments, e.g. --systems liquid --threads 4]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${CI:-}" ]; then
    echo "tools/generate_md.sh runs molecular dynamics; it is not meant for CI" >&2
    exit 2
fi
if ! command -v gmx >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gromacs
    else
        echo "GROMACS is missing: install Debian's package (apt-get install gromacs) and rerun" >&2
        exit 1
    fi
fi
ENV=build/envs/genice
if [ ! -x "$ENV/bin/genice2" ]; then
    PY=$(command -v python3.12 || true)
    [ -n "$PY" ] || PY=$(ls -d "$(pyenv root 2>/dev/null || echo /root/.pyenv)"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)
    [ -x "${PY:-}" ] || { echo "need a Python 3.11 or 3.12 interpreter for GenIce2" >&2; exit 1; }
    "$PY" -m venv "$ENV"
    "$ENV/bin/python" -m pip install -q "genice2==2.2.13.3" "genice-core==1.2.1"
fi
exec ./run.sh python tools/generate_md.py --genice "$ENV/bin/genice2" "$@"
