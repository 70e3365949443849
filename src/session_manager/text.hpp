#pragma once
// The text helpers of core/unicode.hpp under this module's namespace, so the readers name them
// as they name their own.

#include "core/unicode.hpp"

namespace tallowby::session_manager {

using core::append_utf8;
using core::ascii_lower;
using core::code_point_count;
using core::decode_utf8;
using core::is_valid_utf8;
using core::is_white_space;
using core::trim_ascii_space;
using core::trim_white_space;
using core::trim_white_space_start;
using core::utf8_lossy;
using core::utf8_lossy_view;
using core::utf8_sequence_len;
using core::white_space_len_back;

}  // namespace tallowby::session_manager
