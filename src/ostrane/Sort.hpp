#pragma once
// Which field and which direction a JSON list endpoint sorts by: read from
// the request parameters "sort" and "dir" and printed back as members of the
// answer. Each list servlet gives its own field codes with the functions
// between a field's name and its code. A record lives on the list
// operation's stack for one request.

#include <functional>
#include <string_view>

#include "core/Index.hpp"  // SortDirection, shared with the model's orders

namespace yurn {
class HttpRequest;
class OutputStream;
}  // namespace yurn

namespace ostrane {

struct Sort {
  // The servlet's field code of a sort-field name; it decides what an
  // unknown name gives.
  using ParseField = std::function<int(std::string_view name)>;
  // The servlet's sort-field name of a field code, printed as it is.
  using DescribeField = std::function<std::string_view(int field)>;

  int field = 0;
  SortDirection direction = SortDirection::Ascending;

  // Takes field from "sort" through parseField and direction from the first
  // letter of "dir" ('a' or 'd', any case), each the default when absent or
  // empty. Raises Refusal kInvalid "Invalid 'dir' parameter value: %s" for
  // another letter, and AssertException for no parseField.
  void get(const yurn::HttpRequest &req, const ParseField &parseField, int defaultField,
           SortDirection defaultDirection);

  // Prints the members "sort" (describeField of field) and "dir" without
  // braces or a leading comma, for the caller to place inside its JSON
  // object. Raises AssertException for no describeField or a direction
  // outside the enumeration.
  void print(yurn::OutputStream &out, const DescribeField &describeField) const;

  // "asc" or "desc". Raises AssertException for a direction outside the
  // enumeration.
  static const char *directionDescription(SortDirection direction);
};

}  // namespace ostrane
