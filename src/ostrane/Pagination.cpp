/*
 * Turns the paging parameters of a list request into a window and writes that window back into the
 * JSON answer, the caller filling in the two record counts between get() and print().
 */
#include "ostrane/Pagination.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"

namespace ostrane {

namespace {

// The parameter's text when it is present and not empty.
std::optional<std::string> nonEmpty(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return std::nullopt;
  // Copied into a string of its own because the refusals print the value through c_str(), which
  // needs the terminating null a view does not promise.
  return std::string(*value);
}

}  // namespace

// With results=25 and startindex=50 the window is 50 to 75. The defaults are taken as given; the
// range checks apply to request values only.
void Pagination::get(const yurn::HttpRequest &req, std::int32_t defaultPageSize,
                     std::int32_t defaultStartIndex) {
  *this = Pagination();
  if (std::optional<std::string> results = nonEmpty(req, "results")) {
    pageSize = addressInt("results", *results);
    if (pageSize < 1)
      REFUSE(Refusal::kInvalid, "Invalid 'results' parameter: %s", results->c_str());
  } else {
    pageSize = defaultPageSize;
  }
  if (std::optional<std::string> start = nonEmpty(req, "startindex")) {
    startIndex = addressInt("startindex", *start);
    if (startIndex < 0)
      REFUSE(Refusal::kInvalid, "Invalid 'startindex' parameter: %s", start->c_str());
  } else {
    startIndex = defaultStartIndex;
  }
  // Both may be as large as an int holds; the end is kept within one.
  endIndex = static_cast<std::int32_t>(std::min<std::int64_t>(
      std::int64_t{startIndex} + pageSize, std::numeric_limits<std::int32_t>::max()));
}

void Pagination::print(yurn::OutputStream &out) const {
  // endIndex stays internal and is not printed.
  out.print("\"pageSize\":%d,\"recordsReturned\":%d,\"totalRecords\":%d,\"startIndex\":%d",
            pageSize, recordsReturned, totalRecords, startIndex);
}

}  // namespace ostrane
