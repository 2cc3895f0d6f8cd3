// The number a page value stands for: a JSON number, or a text holding one
// decimal number (blanks around it, a leading '+', "inf" and "nan" allowed).
// Nothing for anything else. Infinity and NaN come back as they are; callers
// decide whether they accept them.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace quorvel::robot_model {

std::optional<double> json_number(const nlohmann::ordered_json& value);

}  // namespace quorvel::robot_model
