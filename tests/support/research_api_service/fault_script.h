// The fault script of the research API stand-in: which fault plays on which paths, until cleared
// or for a number of requests.
//
//   FaultScript script;
//   script.set("/entrez/eutils", ResearchFault::status_429, 1);
//   script.take("/entrez/eutils/esearch.fcgi");   // status_429, once; then nothing
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/research_api_service.h"

namespace calvadi::testing {

class FaultScript {
  public:
    // For the next `responses` requests under `path_prefix`, or ResearchApiService::ALWAYS.
    void set(std::string path_prefix, ResearchFault fault, int responses);
    void clear(const std::string& path_prefix);
    void clear_all();
    // The fault of the longest prefix of `path` that has one; an armed count goes down by one.
    std::optional<ResearchFault> take(const std::string& path);

  private:
    struct Entry {
        ResearchFault fault;
        int remaining;  // ALWAYS, or the requests left
    };
    std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry> entries_;
};

}  // namespace calvadi::testing
