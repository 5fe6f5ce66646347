#pragma once

// Sets (or unsets, given no value) one environment variable for a test and restores it at the
// end, so tests leave the process as they found it.

#include <cstdlib>
#include <optional>
#include <string>

class EnvVar {
public:
    explicit EnvVar(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v;
    }
    EnvVar(const char* name, const char* value) : EnvVar(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};
