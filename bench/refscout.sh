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

# Other work on the machine drifts over time, so the two commands are measured in several short
# rounds, alternating which goes first, and the ratio is taken round by round.
rounds=${ROUNDS:-7}
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then order=("/bin/true" "$refscout $file"); else order=("$refscout $file" "/bin/true"); fi
  hyperfine --shell=none --warmup 30 --runs 400 --style none --export-json "$work/round$i.json" "${order[@]}" >/dev/null 2>&1
done

python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
tool_all, true_all, ratios = [], [], []
for i in range(rounds):
    r = {x["command"]: x for x in json.load(open("%s/round%d.json" % (work, i)))["results"]}
    true = r.pop("/bin/true")
    tool = next(iter(r.values()))
    tool_all += tool["times"]
    true_all += true["times"]
    ratios.append(tool["median"] / true["median"])
    print("round %d: refscout median %.3f ms, /bin/true median %.3f ms, ratio %.2fx"
          % (i + 1, tool["median"] * 1e3, true["median"] * 1e3, ratios[-1]))
for name, t in (("refscout", tool_all), ("/bin/true", true_all)):
    print("%-10s %d runs: median %.3f ms  mean %.3f ms  min %.3f ms"
          % (name, len(t), statistics.median(t) * 1e3, statistics.mean(t) * 1e3, min(t) * 1e3))
ratio = statistics.median(ratios)
print("ratio refscout / true, median of rounds: %.2fx  (goal <= 1.5x: %s)" % (ratio, "met" if ratio <= 1.5 else "NOT met"))
PY
