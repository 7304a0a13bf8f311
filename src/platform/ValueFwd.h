#pragma once
// Forward declaration of plat::Value for headers that only pass it by reference or pointer.
#include <nlohmann/json_fwd.hpp>

namespace plat {
using Value = nlohmann::ordered_json;
}
