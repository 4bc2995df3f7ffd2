#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace plxtest {

// Unsets the named environment variables for its lifetime and puts back what they held (set
// or not) when destroyed. Not thread-safe, as setenv is not: for a test's own thread.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(std::initializer_list<const char*> names);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // The variables a proxy can come from, for tests that choose it themselves.
    static ScopedEnvironment withoutProxyVariables();

  private:
    struct Saved {
        std::string name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved;
};

}  // namespace plxtest
