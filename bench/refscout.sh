#!/usr/bin/env bash
# bench/refscout.sh [REFSCOUT]: the whole refscout process on a file with a typical binary
# where-from attribute, side by side with /bin/true, measured by hyperfine.
# Goal: refscout within 1.5 times the time of /bin/true.
set -euo pipefail
cd "$(dirname "$0")/.."
refscout=$(realpath "${1:-build/bin/refscout}")
[ -x "$refscout" ] || { echo "no program at $refscout (build it first)"; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/Installer.dmg
head -c 65536 /dev/zero >"$file"
# What Safari records: the download URL, then the page it came from.
python3 - "$file" <<'PY'
import os, plistlib, sys
urls = ["https://downloads.example.com/releases/4.2.1/Installer.dmg?ref=partner-newsletter&utm_source=mail&utm_campaign=spring",
        "https://www.example.com/download/mac"]
os.setxattr(sys.argv[1], "user.com.apple.metadata:kMDItemWhereFroms", plistlib.dumps(urls, fmt=plistlib.FMT_BINARY))
PY
echo "refscout prints: $("$refscout" "$file")"

hyperfine --shell=none --warmup 100 --min-runs 2000 --export-json "$work/result.json" \
  "$refscout $file" "/bin/true"

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
tool = next(v for k, v in r.items() if k != "/bin/true")
true = r["/bin/true"]
for name, x in (("refscout", tool), ("/bin/true", true)):
    print("%-10s mean %.3f ms  median %.3f ms  min %.3f ms" % (name, x["mean"] * 1e3, x["median"] * 1e3, x["min"] * 1e3))
ratio = tool["median"] / true["median"]
print("ratio (min, least disturbed by other load): %.2fx" % (tool["min"] / true["min"]))
print("ratio (median): %.2fx  goal <= 1.5x: %s" % (ratio, "met" if ratio <= 1.5 else "NOT met"))
PY
