// Requirement texts: parsing never fails other than by refusing, evaluation never
// fails, and a failure always names a clause of the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/code_requirement.h"
#include "daemon/product.h"

namespace {

// When anchored is true the chain holds two entries, Client then Root; otherwise Client stands
// alone. Client carries OU twice, so evaluation also meets a repeated attribute.
tarnwick::platform::SignerFacts facts(bool anchored) {
  tarnwick::platform::SignerFacts signer;
  signer.identifier = tarnwick::product::clientIdentifier;
  signer.anchored = anchored;
  signer.chain.push_back(
      {{{"CN", "Client"}, {"OU", std::string(tarnwick::product::clientTeamIdentifier)}, {"OU", "Second"}}});
  if (anchored) signer.chain.push_back({{{"CN", "Root"}, {"O", "Anchor"}}});
  return signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Declared outside the try so that evaluate runs beyond the catch, where any exception it throws
  // ends the run as a finding.
  std::optional<tarnwick::CodeRequirement> requirement;
  try {
    requirement.emplace(tarnwick::CodeRequirement::parse(text));
  } catch (const tarnwick::CodeRequirementError& error) {
    // A refusal must carry a reason; an exception of another type is not caught here and ends the
    // run too.
    if (std::string_view(error.what()).empty()) std::abort();
    return 0;
  }
  for (bool anchored : {true, false}) {
    const auto result = requirement->evaluate(facts(anchored));
    // The clause must occur in the input byte for byte, so one rebuilt with different spacing
    // would abort.
    if (!result.satisfied && text.find(result.failedClause) == std::string_view::npos) std::abort();
  }
  return 0;
}
