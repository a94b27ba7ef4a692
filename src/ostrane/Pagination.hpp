#pragma once
// Which window of a longer list a JSON list endpoint answers with: read from
// the request parameters "results" (the page size) and "startindex", and
// printed back as members of the answer. A record lives on the list
// operation's stack for one request.

#include <cstdint>

namespace yurn {
class HttpRequest;
class OutputStream;
}  // namespace yurn

namespace ostrane {

struct Pagination {
  std::int32_t pageSize = -1;
  std::int32_t startIndex = -1;
  std::int32_t endIndex = -1;        // startIndex + pageSize, at most INT32_MAX
  std::int32_t totalRecords = 0;     // set by the caller
  std::int32_t recordsReturned = 0;  // set by the caller

  // Resets the record, then takes pageSize from "results" and startIndex
  // from "startindex", each the default when absent or empty, and computes
  // endIndex. Raises Refusal kInvalid "Invalid 'results' parameter: %s" for
  // a page size below 1 and "Invalid 'startindex' parameter: %s" for a start
  // below 0, and each for a value that is no number an int holds.
  void get(const yurn::HttpRequest &req, std::int32_t defaultPageSize,
           std::int32_t defaultStartIndex);

  // Prints the members "pageSize", "recordsReturned", "totalRecords" and
  // "startIndex" in that order, without braces or a leading comma, for the
  // caller to place inside its JSON object.
  void print(yurn::OutputStream &out) const;
};

}  // namespace ostrane
