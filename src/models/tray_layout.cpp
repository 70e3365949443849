/*
 * Maps the tray panel's reported layout to JSON member names and computes the box around its
 * cards. The box uses only the card rectangles, not the panel's own size or offset.
 */
#include "models/tray_layout.hpp"

#include <algorithm>

#include "models/record_impl.hpp"

namespace tallowby::models {

// The local static is built on the first call and lives until program exit, so the returned
// reference stays usable.
const RecordDesc<CardRect>& record_desc(Tag<CardRect>) {
  static const auto d = record<CardRect>("CardRect")
                            .field("x", &CardRect::x)
                            .field("y", &CardRect::y)
                            .field("width", &CardRect::width)
                            .field("height", &CardRect::height);
  return d;
}

const RecordDesc<PanelLayout>& record_desc(Tag<PanelLayout>) {
  using P = PanelLayout;
  static const auto d = record<P>("PanelLayout")
                            .field("seq", &P::seq)
                            .field("width", &P::width)
                            .field("height", &P::height)
                            .field("offsetX", &P::offset_x)
                            .field("offsetY", &P::offset_y)
                            .field("cards", &P::cards)
                            .field("dark", &P::dark);
  return d;
}

std::optional<CardRect> cards_outline(const std::vector<CardRect>& cards) {
  if (cards.empty()) {
    return std::nullopt;
  }
  // Starting from the first card instead of zero keeps the origin out of the box when no card
  // touches it.
  double left = cards.front().x;
  double top = cards.front().y;
  double right = cards.front().x + cards.front().width;
  double bottom = cards.front().y + cards.front().height;
  for (const auto& c : cards) {
    left = std::min(left, c.x);
    top = std::min(top, c.y);
    right = std::max(right, c.x + c.width);
    bottom = std::max(bottom, c.y + c.height);
  }
  // Cards {10, 10, 100, 50} and {10, 70, 120, 40} reach right to 130 and down to 110, giving {10,
  // 10, 120, 100}.
  return CardRect{left, top, right - left, bottom - top};
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CardRect);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::PanelLayout);
