// Radio family guidance: what the operator sets on the radio itself (CAT speed, PTT method,
// CI-V address, menu steps), chosen from a fixed table by the radio's maker and model.
//
// Pure functions over constant tables; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"

namespace quillmere {

struct RadioFamily {
  std::string match;  // searched for in "{MAKER} {MODEL}" upper-cased; empty for the fallback row
  std::string family;
  std::string default_baud;
  std::string default_ptt;
  std::string civ_address;  // empty when none is proposed
  std::vector<std::string> steps;  // the family's own steps, without the common ones
};

// The family rows in the order they are tried; the last row is "Generic Hamlib radio",
// taken when no other matches.
const std::vector<RadioFamily>& radio_families();

// Steps appended after every family's own steps.
const std::vector<std::string>& common_setup_steps();

// The guidance object {family, default_baud, default_ptt, civ_address, steps} of the first
// row whose match text occurs in the maker and model joined by a blank, upper-cased.
// Never fails.
Json radio_guidance(std::string_view manufacturer, std::string_view model);

}  // namespace quillmere
