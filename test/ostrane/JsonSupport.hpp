#pragma once
// A servlet's JSON answer flattened to "path" -> value as written, for
// tests that compare answers field by field.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/JSON.hpp"

namespace ostrane::test {

// Keys are joined by '.', array elements by their index; strings keep their
// quotes and escapes, reals are written with up to six significant digits.
// Empty arrays and objects leave no entry. Text that is not JSON raises the
// parser's exception.
class Flat {
 public:
  explicit Flat(const std::string &json) {
    yurn::JSONElement element;
    element.handler = [this](yurn::JSONElement *e) { take(*e); };
    yurn::JSON::parse(json.c_str(), &element);
  }
  // The value at path, "<none>" when absent.
  std::string operator[](const std::string &path) const {
    auto found = fields_.find(path);
    return found == fields_.end() ? "<none>" : found->second;
  }
  // The values at prefix.0.member, prefix.1.member, ... (prefix.0, ... for
  // an empty member).
  std::vector<std::string> column(const std::string &prefix, const std::string &member) const {
    std::vector<std::string> out;
    for (int i = 0;; i++) {
      std::string value =
          (*this)[prefix + "." + std::to_string(i) + (member.empty() ? "" : ".") + member];
      if (value == "<none>") return out;
      out.push_back(value);
    }
  }
  const std::map<std::string, std::string> &fields() const { return fields_; }

 private:
  struct Frame {
    std::string path;
    bool array;
    int next = 0;
  };
  std::string name() {
    if (frames_.empty()) return "";
    Frame &top = frames_.back();
    std::string part = top.array ? std::to_string(top.next++) : key_;
    return top.path.empty() ? part : top.path + "." + part;
  }
  void take(const yurn::JSONElement &e) {
    using T = yurn::JSONElementType;
    char real[64];
    switch (e.type) {
      case T::Key:
        key_ = e.value.text;
        break;
      case T::ObjectStart:
      case T::ArrayStart: {
        std::string path = name();
        frames_.push_back({path, e.type == T::ArrayStart});
        break;
      }
      case T::ObjectEnd:
      case T::ArrayEnd:
        frames_.pop_back();
        break;
      case T::Integer:
        fields_[name()] = std::to_string(e.value.integer);
        break;
      case T::Real:
        std::snprintf(real, sizeof real, "%.6g", e.value.real);
        fields_[name()] = real;
        break;
      case T::String:
        fields_[name()] = std::string("\"") + e.value.text + "\"";
        break;
      case T::Bool:
        fields_[name()] = e.value.boolean ? "true" : "false";
        break;
      case T::Null:
        fields_[name()] = "null";
        break;
    }
  }
  std::map<std::string, std::string> fields_;
  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace ostrane::test
