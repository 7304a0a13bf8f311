#pragma once
// The environment a child process executes with, made before the fork. A threaded parent's
// child may call only async-signal-safe functions until it executes: a setenv (or any
// allocation) there can wait forever on a lock another thread of the parent held at the fork.
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class ChildEnvironment {
public:
    // This process's environment as it is now.
    ChildEnvironment() {
        for (char** e = environ; *e; ++e)
            entries_.emplace_back(*e);
    }
    // Sets `name` to `value`; a variable already set is kept unless `overwrite`.
    ChildEnvironment& set(const std::string& name, const std::string& value, bool overwrite = true) {
        auto it = find(name);
        if (it == entries_.end())
            entries_.push_back(name + "=" + value);
        else if (overwrite)
            *it = name + "=" + value;
        return *this;
    }
    ChildEnvironment& unset(const std::string& name) {
        if (auto it = find(name); it != entries_.end())
            entries_.erase(it);
        return *this;
    }
    // For execve: valid while this object lives and is not changed.
    char** envp() {
        pointers_.clear();
        for (auto& e : entries_)
            pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string>::iterator find(const std::string& name) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=')
                return it;
        return entries_.end();
    }

    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

} // namespace testsupport
