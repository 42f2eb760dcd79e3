#!/usr/bin/env bash
# Make a Python 3.12 environment with GenIce2 (it does not install on 3.13) and
# regenerate the stored frames: tests/data/*.npz and src/tkz/data/*.npz.
#   tools/generate_structures.sh [PYTHON]     (default: python3.12 on PATH, then pyenv's 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
ENV=build/envs/genice
PY=${1:-}
if [ -z "$PY" ]; then
    PY=$(command -v python3.12 || true)
    [ -n "$PY" ] || PY=$(ls -d "$(pyenv root 2>/dev/null || echo /root/.pyenv)"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)
fi
[ -x "${PY:-}" ] || { echo "need a Python 3.11 or 3.12 interpreter (pass its path)" >&2; exit 1; }
if [ ! -x "$ENV/bin/genice2" ]; then
    "$PY" -m venv "$ENV"
    "$ENV/bin/python" -m pip install -q "genice2==2.2.13.3" "genice-core==1.2.1"
fi
exec "$ENV/bin/python" tools/generate_structures.py --genice "$ENV/bin/genice2" "${@:2}"
