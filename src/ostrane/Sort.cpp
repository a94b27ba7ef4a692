/*
 * Turns a list request's sort parameters into a field code and a direction, and writes them back
 * into the JSON answer. Servlet-supplied functions translate between names and codes, so nothing
 * here knows a concrete field.
 */
#include "ostrane/Sort.hpp"

#include <optional>
#include <string>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"

namespace ostrane {

void Sort::get(const yurn::HttpRequest &req, const ParseField &parseField, int defaultField,
               SortDirection defaultDirection) {
  ASSERT_MSG(parseField, "Sorting needs the servlet's function from a field name to its code");
  std::optional<std::string_view> sort = req.getParameter("sort");
  // Runs before "dir" is looked at, so field is already set when a bad direction is refused.
  field = sort && !sort->empty() ? parseField(*sort) : defaultField;
  std::optional<std::string_view> dir = req.getParameter("dir");
  if (!dir || dir->empty()) {
    direction = defaultDirection;
    return;
  }
  // Only the first letter counts: "desc", "D" and "dx" all give Descending, while "up" is refused.
  switch (dir->front()) {
    case 'a':
    case 'A':
      direction = SortDirection::Ascending;
      break;
    case 'd':
    case 'D':
      direction = SortDirection::Descending;
      break;
    default:
      REFUSE(Refusal::kInvalid, "Invalid 'dir' parameter value: %s", std::string(*dir).c_str());
  }
}

void Sort::print(yurn::OutputStream &out, const DescribeField &describeField) const {
  ASSERT_MSG(describeField, "Sorting needs the servlet's function from a field code to its name");
  const char *dir = directionDescription(direction);
  std::string_view name = describeField(field);
  // The precision carries the view's length, since its data need not end in a NUL.
  out.print("\"sort\":\"%.*s\",\"dir\":\"%s\"", static_cast<int>(name.size()), name.data(), dir);
}

const char *Sort::directionDescription(SortDirection direction) {
  switch (direction) {
    case SortDirection::Ascending:
      return "asc";
    case SortDirection::Descending:
      return "desc";
  }
  // Reached only by a value cast from outside the enumerators.
  THROW(yurn::AssertException, "Sort direction %d is neither ascending nor descending",
        static_cast<int>(direction));
}

}  // namespace ostrane
