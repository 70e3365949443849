#pragma once
// The layout the tray panel's page reports after laying itself out (`tray_panel_layout`):
// its size, the window offset and the card rectangles, in logical pixels. Read only.

#include <cstdint>
#include <optional>
#include <vector>

#include "models/record.hpp"

namespace tallowby::models {

struct CardRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const CardRect&, const CardRect&) = default;
};
const RecordDesc<CardRect>& record_desc(Tag<CardRect>);

struct PanelLayout {
  std::uint64_t seq = 0;
  double width = 0;
  double height = 0;
  double offset_x = 0;
  double offset_y = 0;
  std::vector<CardRect> cards;
  std::optional<bool> dark;
  friend bool operator==(const PanelLayout&, const PanelLayout&) = default;
};
const RecordDesc<PanelLayout>& record_desc(Tag<PanelLayout>);

// The rectangle enclosing every card (smallest x/y to largest right/bottom edge); none for an
// empty list, which leaves the window's shape alone.
std::optional<CardRect> cards_outline(const std::vector<CardRect>& cards);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::CardRect);
TALLOWBY_RECORD_EXTERN(::tallowby::models::PanelLayout);
