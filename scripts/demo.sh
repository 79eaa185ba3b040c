#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the bundled
# example: `mirvel ingest` of the example journals, then one rollup file shown.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
exec bash scripts/demo-ingest.sh
