#pragma once
// A servlet's configuration: its name, its init parameters and the servlet
// context of its web application. Owned by the servlet's Wrapper. Parameters
// are set while the deployment descriptor is read and only read afterwards.

#include <mutex>
#include <string>
#include <vector>

#include "util/Arena.hpp"
#include "util/Map.hpp"

namespace yurn {

class ServletContext;

class ServletConfig {
 public:
  ServletConfig();
  ServletConfig(const ServletConfig &) = delete;
  ServletConfig &operator=(const ServletConfig &) = delete;

  // Stores copies; a name given again adds another value and reads give the
  // value given last. Raises AssertException "Init parameter name is
  // missing".
  void setInitParameter(const char *name, const char *value);
  // The value (names match without regard to case), or NULL.
  const char *getInitParameter(const char *name) const { return parameters_.get(name); }
  // The parameter names, newest first and NULL-terminated, made on the first
  // call and returned unchanged afterwards.
  const char *const *getInitParameterNames();
  // A copy of the name; NULL unsets it.
  void setServletName(const char *name);
  const char *getServletName() const noexcept { return name_.empty() ? nullptr : name_.c_str(); }
  // Raises AssertException "The servlet config is given no servlet context".
  void setServletContext(ServletContext *servletContext);
  ServletContext *getServletContext() const noexcept { return servletContext_; }

 private:
  Arena arena_;  // the parameters' names and values
  Map<> parameters_;
  std::string name_;
  std::once_flag namesMade_;
  std::vector<const char *> names_;
  ServletContext *servletContext_ = nullptr;
};

}  // namespace yurn
