#!/usr/bin/env bash
# Copies the charting library of the station page, uPlot, from its npm package into
# static/vendor/uplot/ (the ES module, its style sheet and its licence). The copy is
# committed, so that building and packaging need no network; run this after changing the
# version in scripts/vendor/package.json, then commit static/vendor/uplot/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root/scripts/vendor"
npm ci --no-audit --no-fund --loglevel=error
src=node_modules/uplot
out="$root/static/vendor/uplot"
mkdir -p "$out"
cp "$src/dist/uPlot.esm.js" "$src/dist/uPlot.min.css" "$src/LICENSE" "$out/"
version=$(node -p "require('./$src/package.json').version")
cat > "$out/README.md" <<MD
# uPlot $version

\`uPlot.esm.js\`, \`uPlot.min.css\` and \`LICENSE\` are copied unchanged from the npm package
\`uplot\` $version by \`scripts/vendor-uplot.sh\` (MIT licence, in \`LICENSE\` beside this
file). The band-activity chart and a call's history draw with it; the page never fetches it
from another host.
MD
echo "static/vendor/uplot: uPlot $version"
