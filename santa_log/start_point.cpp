#include "santa_log/start_point.h"

#include <algorithm>
#include <set>

namespace tarnwick {

namespace {

bool holdsIt(const StartFacts& facts, const StartFile& file) {
  return file.readable && facts.holds(file) != LogFile::Holds::no;
}

StartPoint at(StartPoint::Kind kind, std::size_t file, std::int64_t offset) {
  StartPoint point;
  point.kind = kind;
  point.file = file;
  point.offset = offset;
  return point;
}

}  // namespace

std::optional<CopyFound> findCopy(const ReadPosition& at, const std::vector<StartFile>& candidates,
                                  const std::function<LogFile::Holds(const StartFile&)>& holds,
                                  const std::function<std::optional<std::int64_t>(const StartFile&)>& contentSize) {
  std::vector<std::size_t> plain, compressed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].readable) continue;
    (candidates[i].compressed() ? compressed : plain).push_back(i);
  }
  // A compressed file's time may be when it was compressed: newest first finds a recent copy soonest.
  std::stable_sort(compressed.begin(), compressed.end(),
                   [&](std::size_t a, std::size_t b) { return candidates[a].modifiedNs > candidates[b].modifiedNs; });
  std::optional<CopyFound> best;
  std::set<std::string> goingOn;  // the rotations whose file goes on past the position
  const auto consider = [&](std::size_t i) {
    const LogFile::Holds h = holds(candidates[i]);
    if (h == LogFile::Holds::no) return;
    if (h == LogFile::Holds::beyond) goingOn.insert(candidates[i].rotation ? candidates[i].rotation->key : "");
    if (!best || (h == LogFile::Holds::beyond && best->holds != LogFile::Holds::beyond)) best = CopyFound{i, h, false};
  };
  for (std::size_t i : plain) {
    const auto size = contentSize(candidates[i]);
    if (size && *size < at.offset) continue;
    consider(i);
  }
  for (std::size_t i : compressed) {
    if (best && best->holds == LogFile::Holds::beyond) break;
    // The size trailer says, without decompressing, whether it reaches the position at all,
    // and whether it could hold more than a copy found already.
    const auto size = contentSize(candidates[i]);
    if (size && (*size < at.offset || (best && *size <= at.offset))) continue;
    consider(i);
  }
  if (best) best->twoGoOn = goingOn.size() > 1;
  return best;
}

std::optional<std::size_t> firstChangedSince(const std::vector<StartFile>& rotated, std::int64_t sinceNs) {
  // Within a scheme the oldest name comes first, whatever the times say (a file compressed
  // since may look newer than the one rotated after it); between the two schemes, which names
  // do not order, the one that changed first.
  std::optional<std::size_t> first;
  std::set<RotatedFiles::Name::Scheme> taken;
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    if (!rotated[i].readable || rotated[i].modifiedNs < sinceNs) continue;
    const auto scheme = rotated[i].rotation ? rotated[i].rotation->scheme : RotatedFiles::Name::Scheme::numbered;
    if (!taken.insert(scheme).second) continue;
    if (!first || rotated[i].modifiedNs < rotated[*first].modifiedNs) first = i;
  }
  return first;
}

StartPoint decideStart(const StartFacts& facts) {
  using Kind = StartPoint::Kind;
  if (!facts.position) return at(facts.santaLog ? Kind::endOfSantaLog : Kind::waitForSantaLog, 0, 0);
  const ReadPosition& position = *facts.position;
  std::vector<std::string> losses;
  bool reread = false;

  if (position.offset > 0 && position.tailLength > 0) {
    // The file of the position: santa.log, or renamed, found by identity and checked by its bytes.
    if (facts.santaLog && facts.santaLog->identity == position.file && holdsIt(facts, *facts.santaLog)) {
      return at(Kind::santaLog, 0, position.offset);
    }
    for (std::size_t i = 0; i < facts.rotated.size(); ++i) {
      if (facts.rotated[i].identity == position.file && holdsIt(facts, facts.rotated[i])) {
        return at(Kind::rotated, i, position.offset);
      }
    }
    // By its bytes alone: santa.log replaced by a restored copy of itself, a copy made before a
    // truncation, a compressed form.
    if (facts.santaLog && facts.santaLog->identity != position.file && holdsIt(facts, *facts.santaLog)) {
      return at(Kind::santaLog, 0, position.offset);
    }
    if (const auto copy = findCopy(position, facts.rotated, facts.holds, facts.contentSize)) {
      StartPoint point = at(Kind::rotated, copy->file, position.offset);
      point.reread = copy->twoGoOn;
      return point;
    }
    reread = true;
  }
  // Files changed since that have no reader here: what they hold is lost.
  std::string unreadable;
  if (position.sinceNs != 0) {
    for (const StartFile& file : facts.rotated) {
      if (!file.readable && file.modifiedNs >= position.sinceNs)
        unreadable += (unreadable.empty() ? "" : ", ") + file.path;
    }
  }
  if (reread) {
    losses.push_back(
        "no file in " + facts.directory + " holds the read position (offset " + std::to_string(position.offset) +
        " of the file with inode " + std::to_string(position.file.inode) + "): what that file held after it is lost" +
        (unreadable.empty() ? "" : " (" + unreadable + ", compressed in a form not read here, may hold it)"));
  } else if (!unreadable.empty()) {
    losses.push_back(unreadable + ": compressed in a form not read here; the lines it holds are lost");
  }

  // No bytes to look for: the files changed since the position was taken hold what was not read.
  StartPoint point;
  if (position.sinceNs == 0) {
    // Saved by an earlier version, which kept no time: santa.log from its beginning, as it did.
    point = at(facts.santaLog ? Kind::santaLog : Kind::waitForSantaLog, 0, 0);
  } else if (const auto first = firstChangedSince(facts.rotated, position.sinceNs)) {
    point = at(Kind::rotated, *first, 0);
    reread = true;
  } else {
    point = at(facts.santaLog ? Kind::santaLog : Kind::waitForSantaLog, 0, 0);
  }
  point.reread = point.reread || reread;
  point.losses = std::move(losses);
  return point;
}

}  // namespace tarnwick
