// The sentences of a guidance passage, as written, for the places that show or speak only the
// first few steps of a guide (the printed card, the CPR coach's spoken steps).
//
//   sentences("Push hard. Push fast: 100 to 120 a minute.");
//   // {"Push hard.", "Push fast: 100 to 120 a minute."}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calvadi::emergency {

// A sentence ends at '.', '!' or '?', with any closing quote or bracket right after it, where
// white space or the end of the text follows. Sentences are trimmed; none is empty.
std::vector<std::string> sentences(std::string_view text);

}  // namespace calvadi::emergency
