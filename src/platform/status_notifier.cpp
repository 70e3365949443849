/*
 * Serves a tray icon and its menu over sd-bus and announces changes as the application publishes
 * them. start() opens the bus, exports two vtables, stores the first state, registers with the
 * watcher and posts the first pump(), which handles waiting messages and then arms descriptor and
 * timer waits that call it again. Desktop requests reach the handler functions with the Impl as
 * user data; they answer from `state` and `flat` or call the TrayHostEvents callbacks. publish()
 * hands its state to apply() on the same strand, so updates and requests take turns. Once close()
 * has set `closed`, pump(), arm() and apply() return at once.
 */
#include "platform/status_notifier.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

#include "core/log.hpp"

namespace tallowby::platform {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStatusNotifierLog = "tallowby_lib::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Does triple duty: the bus name and interface of the registration call, and the name
// on_owner_changed() filters for.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace status_notifier_detail {

// One menu entry with its bus id (0 is the root).
struct FlatNode {
  const TrayMenuNode* node = nullptr;  // null for the root
  // Ids of the direct children in menu order; an id is also the index into `flat`.
  std::vector<std::int32_t> children;
};

}  // namespace status_notifier_detail

namespace {

using status_notifier_detail::FlatNode;

}  // namespace

// Holds the connection and the data it serves. sd-bus keeps its address as user data and the Asio
// handlers capture it, so an Impl must stay at the address where it was allocated.
struct StatusNotifierHost::Impl {
  asio::strand<asio::any_io_executor> strand;
  // Owns a duplicate of the bus's descriptor, so closing it leaves the one sd-bus owns open.
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  TrayHostEvents events;
  sd_bus* bus = nullptr;
  // Owned references to the two exported objects and the signal match. Registration calls are not
  // listed because their slots float.
  std::vector<sd_bus_slot*> slots;
  std::string name;
  // Goes from false to true once and is not reset, so a closed host cannot be reopened.
  bool closed = false;
  // Atomic because replies are counted on the strand while registrations() reads from the caller's
  // thread.
  std::atomic<std::uint64_t> registrations{0};

  // `flat` points into `state.menu`: the two change only together, through replace_state().
  TrayHostState state;
  std::vector<FlatNode> flat;
  // Goes out with each layout and with LayoutUpdated; apply() raises it when the menu differs, so
  // a desktop can tell a newer layout from the one it holds.
  std::uint32_t revision = 1;

  Impl(asio::any_io_executor ex, TrayHostEvents ev)
      : strand(asio::make_strand(ex)), descriptor(strand), timer(strand), events(std::move(ev)) {}

  // Moving a new state in frees the old menu's nodes, so the index is rebuilt on every
  // replacement, whatever changed.
  void replace_state(TrayHostState next) {
    state = std::move(next);
    index_menu();
  }

  // Numbers the menu depth first, parents before their children, with the root at 0. For the menu
  // A, B (holding C), D the ids are A=1, B=2, C=3, D=4; the root's children are then 1, 2, 4 and
  // B's are 3. The numbers are dense, which is why known() needs just a range check.
  void index_menu() {
    flat.assign(1, FlatNode{});
    const auto add = [this](const auto& self, const std::vector<TrayMenuNode>& items,
                            std::int32_t parent) -> void {
      for (const TrayMenuNode& item : items) {
        const auto id = static_cast<std::int32_t>(flat.size());
        flat.push_back(FlatNode{&item, {}});
        // Looks the parent up by index each time: the push_back above may have moved the vector's
        // storage, so a reference kept across it would dangle.
        flat[static_cast<std::size_t>(parent)].children.push_back(id);
        self(self, item.children, id);
      }
    };
    add(add, state.menu, 0);
  }

  // ---- driving the connection --------------------------------------------------------------

  void pump() {
    if (closed) return;
    // sd_bus_process() returns a positive value while it makes progress. The loop runs until 0
    // because messages already read into sd-bus's own buffer no longer make the descriptor
    // readable, so waiting earlier could leave them lying there.
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      // sd-bus reports failures as negative errno values, hence the sign flip for strerror(). The
      // connection is not reopened here; later calls to apply() find `closed` set and return.
      if (r < 0) {
        TLOG_WARN(kStatusNotifierLog, "[Tray] 会话总线连接中断: {}", std::strerror(-r));
        close();
        return;
      }
      if (r == 0) break;
    }
    arm();
  }

  // Both waits fire once, so each pump() that stays open ends here. The old waits are cancelled
  // first, because either of them may have led here and the other would otherwise pile up. Must
  // run on the strand, after any work that may change what the bus is waiting for.
  void arm() {
    if (closed) return;
    descriptor.cancel();
    timer.cancel();
    // With output still queued sd-bus asks for POLLOUT, and the wait is then for writability; the
    // next pump() comes back here and chooses again.
    const int wanted = sd_bus_get_events(bus);
    const auto kind = (wanted & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                         : asio::posix::descriptor_base::wait_read;
    descriptor.async_wait(kind, [this](const boost::system::error_code& ec) {
      // An error code here means the wait was cancelled or failed, and nothing is pumped for it.
      if (!ec) pump();
    });
    std::uint64_t usec = 0;
    // UINT64_MAX stands for "no timeout". Any other value is an absolute CLOCK_MONOTONIC time, the
    // clock behind steady_clock on Linux, so it is used as a time point: 5000000 means five
    // seconds after the clock's epoch, not five seconds from now. A point already past fires at
    // once.
    if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
      timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(usec)));
      timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) pump();
      });
    }
  }

  // Can be called repeatedly; later calls stop at the flag. The flag is set before anything is
  // released, so a handler that runs afterwards returns before it touches the bus.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.close(ignored);
    timer.cancel();
    // Dropped while the bus still exists. This takes the objects and the match off the connection,
    // so no handler is called for them during the final flush.
    for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
    slots.clear();
    if (bus != nullptr) {
      sd_bus_flush(bus);
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
    }
  }

  // Sends the item's bus name to the watcher and returns without waiting; pump() later delivers
  // the reply to the lambda. Runs once from start() and again whenever a watcher gains an owner,
  // so `registrations` can grow past 1.
  void register_with_watcher() {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(
        bus, &slot, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
          auto* self = static_cast<Impl*>(data);
          // A refusal, or the lack of a watcher, arrives as an error reply. It is logged and the
          // connection stays up, so a watcher that starts later can still be told.
          if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(reply);
            TLOG_INFO(kStatusNotifierLog, "[Tray] 托盘宿主没有接受图标: {}", e && e->message ? e->message : "");
          } else {
            self->registrations.fetch_add(1);
          }
          return 0;
        },
        this, "s", name.c_str());
    if (r >= 0) {
      // A floating slot belongs to the bus instead of this object, so nothing here has to keep or
      // release it.
      sd_bus_slot_set_floating(slot, 1);
    }
  }

  // ---- publishing ----------------------------------------------------------------------------

  void apply(TrayHostState next) {
    if (closed) return;
    // The comparisons come before replace_state(), which overwrites the old state and empties
    // `next`.
    const bool menu_changed = next.menu != state.menu;
    const bool icon_changed = next.rgba != state.rgba || next.width != state.width ||
                              next.height != state.height;
    const bool tooltip_changed = next.tooltip != state.tooltip || next.title != state.title;
    replace_state(std::move(next));
    if (menu_changed) {
      // Raised after the new menu is in place and before the signal, so a GetLayout that follows
      // returns the same revision as the signal. The 0 in the signal names the root, meaning the
      // whole tree has to be fetched again.
      ++revision;
      sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
    }
    if (icon_changed) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
    // The title is part of the ToolTip value as well as a property of its own, so a change to
    // either text sends both signals.
    if (tooltip_changed) {
      sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
      sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewTitle", "");
    }
    sd_bus_flush(bus);
    // The signals and the flush may have changed which events and timeout the bus wants, so the
    // waits are set up afresh.
    arm();
  }
};

namespace {

using Impl = StatusNotifierHost::Impl;

Impl* self_of(void* data) { return static_cast<Impl*>(data); }

// ---- StatusNotifierItem properties and methods ------------------------------------------------

int append_pixmaps(sd_bus_message* reply, const TrayHostState& s) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  if (r < 0) return r;
  // Widened before multiplying, so on 64-bit builds the product of two 32-bit sizes does not wrap.
  const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
  if (pixels > 0 && s.rgba.size() == pixels * 4) {
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      // The item interface takes each pixel as A, R, G, B, while the state holds R, G, B, A. The
      // bytes 10 20 30 FF become FF 10 20 30.
      argb[i * 4] = s.rgba[i * 4 + 3];
      argb[i * 4 + 1] = s.rgba[i * 4];
      argb[i * 4 + 2] = s.rgba[i * 4 + 1];
      argb[i * 4 + 3] = s.rgba[i * 4 + 2];
    }
    r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "ii", static_cast<std::int32_t>(s.width),
                              static_cast<std::int32_t>(s.height));
    if (r < 0) return r;
    r = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size());
    if (r < 0) return r;
    r = sd_bus_message_close_container(reply);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

// One getter for all item properties, chosen by name. The values come from `state`, so they match
// what apply() stored last. ToolTip has no test of its own: it is what remains after the others,
// so a new property in kItemVtable needs its branch above that point.
int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                  void* data, sd_bus_error*) {
  const Impl& self = *self_of(data);
  const std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "tallowby");
  if (p == "Title") return sd_bus_message_append(reply, "s", self.state.title.c_str());
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "IconName") return sd_bus_message_append(reply, "s", "");
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (p == "IconPixmap") return append_pixmaps(reply, self.state);
  // ToolTip: (icon name, pixmaps, title, text)
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "s", "");
  if (r < 0) return r;
  // Opened and closed without content: an array must be present in the struct even when it is
  // empty.
  r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  if (r < 0) return r;
  r = sd_bus_message_close_container(reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "ss", self.state.title.c_str(), self.state.tooltip.c_str());
  if (r < 0) return r;
  return sd_bus_message_close_container(reply);
}

// Handles three methods, told apart by the member name; what is neither Activate nor ContextMenu
// is SecondaryActivate. The callback runs before the reply is sent, so a slow one keeps the
// desktop and the strand waiting. Coordinates that cannot be read stay 0.
int item_click(sd_bus_message* m, void* data, sd_bus_error*) {
  Impl& self = *self_of(data);
  std::int32_t x = 0;
  std::int32_t y = 0;
  (void)sd_bus_message_read(m, "ii", &x, &y);
  const std::string_view member = sd_bus_message_get_member(m);
  const auto& fn = member == "Activate"     ? self.events.activate
                   : member == "ContextMenu" ? self.events.context_menu
                                             : self.events.secondary_activate;
  if (fn) fn(x, y);
  return sd_bus_reply_method_return(m, "");
}

// Accepts scrolling without acting on it, so the desktop gets a reply instead of an unknown-method
// error.
int item_scroll(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Each offset is 0, so sd-bus passes the getters the very pointer given to
// sd_bus_add_object_vtable(), the Impl. The CONST flag promises that a value does not change
// during the object's life, so it is left off the title, icon and tooltip. The signatures must
// agree with what the handlers append.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("Status", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", item_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", item_scroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// ---- dbusmenu -------------------------------------------------------------------------------

template <class T>
int append_prop(sd_bus_message* reply, const char* key, const char* type, T value) {
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "s", key);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'v', type);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, type, value);
  if (r < 0) return r;
  r = sd_bus_message_close_container(reply);
  if (r < 0) return r;
  return sd_bus_message_close_container(reply);
}

// Writes the property dictionary of one entry. Each successful path closes the array, the early
// returns included, or the message would stay unbalanced.
int append_props(sd_bus_message* reply, const FlatNode& flat) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r < 0) return r;
  const TrayMenuNode* n = flat.node;
  // The root has no TrayMenuNode behind it, so this test must come before any use of `n`.
  if (n == nullptr) {
    r = append_prop(reply, "children-display", "s", "submenu");
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }
  if (n->kind == TrayMenuNode::Kind::Separator) {
    r = append_prop(reply, "type", "s", "separator");
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }
  // Kept in a local so that c_str() stays valid until sd-bus has copied the text.
  const std::string label = dbusmenu_label(n->label);
  r = append_prop(reply, "label", "s", label.c_str());
  if (r < 0) return r;
  r = append_prop(reply, "enabled", "b", n->enabled ? 1 : 0);
  if (r < 0) return r;
  if (n->kind == TrayMenuNode::Kind::Check) {
    r = append_prop(reply, "toggle-type", "s", "checkmark");
    if (r < 0) return r;
    r = append_prop(reply, "toggle-state", "i", n->checked ? 1 : 0);
    if (r < 0) return r;
  }
  if (n->kind == TrayMenuNode::Kind::Submenu) {
    r = append_prop(reply, "children-display", "s", "submenu");
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

// Writes an entry as (id, properties, children) and calls itself for the children, each wrapped in
// a variant. `id` must have passed known(), since it indexes `flat` unchecked.
int append_layout(sd_bus_message* reply, const Impl& self, std::int32_t id, std::int32_t depth) {
  const FlatNode& flat = self.flat[static_cast<std::size_t>(id)];
  int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "i", id);
  if (r < 0) return r;
  r = append_props(reply, flat);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "v");
  if (r < 0) return r;
  // Depth 0 still writes the child array, but empty. Depth 1 from the root lists its direct
  // children, which get depth 0 and list none. A negative depth is handed down unchanged and so
  // covers the whole subtree.
  if (depth != 0) {
    for (std::int32_t child : flat.children) {
      r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
      if (r < 0) return r;
      r = append_layout(reply, self, child, depth < 0 ? depth : depth - 1);
      if (r < 0) return r;
      r = sd_bus_message_close_container(reply);
      if (r < 0) return r;
    }
  }
  r = sd_bus_message_close_container(reply);
  if (r < 0) return r;
  return sd_bus_message_close_container(reply);
}

bool known(const Impl& self, std::int32_t id) {
  return id >= 0 && static_cast<std::size_t>(id) < self.flat.size();
}

// Answers with the current revision and the tree below `parent`. The list of wanted property names
// is skipped, so the reply carries all properties whatever was asked for.
int menu_get_layout(sd_bus_message* m, void* data, sd_bus_error* error) {
  const Impl& self = *self_of(data);
  std::int32_t parent = 0;
  std::int32_t depth = -1;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  r = sd_bus_message_skip(m, "as");
  if (r < 0) return r;
  if (!known(self, parent)) {
    // Returns a negative value with `error` filled in, which sd-bus turns into the error reply.
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "u", self.revision);
  // From here on a failure falls through to the unref, so the reply is released on each path.
  if (r >= 0) r = append_layout(reply, self, parent, depth);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Returns properties for the listed ids. Unknown ids are left out without an error, and an empty
// list means every entry, the root included.
int menu_group_properties(sd_bus_message* m, void* data, sd_bus_error*) {
  const Impl& self = *self_of(data);
  std::vector<std::int32_t> ids;
  int r = sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  std::int32_t id = 0;
  while ((r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  if (ids.empty()) {
    for (std::size_t i = 0; i < self.flat.size(); ++i) ids.push_back(static_cast<std::int32_t>(i));
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (std::int32_t each : ids) {
    // Once an append has failed, the remaining ids are passed over and the error reaches the
    // return below.
    if (r < 0 || !known(self, each)) continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", each);
    if (r >= 0) r = append_props(reply, self.flat[static_cast<std::size_t>(each)]);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Shared by Event and EventGroup. Other event kinds, unknown ids, the root, separators, submenus
// and disabled entries are ignored, whatever the desktop chose to send.
void clicked(Impl& self, std::int32_t id, std::string_view event) {
  if (event != "clicked" || !known(self, id) || id == 0) return;
  // Not null: id 0, the one entry without a node, was turned away above.
  const TrayMenuNode* node = self.flat[static_cast<std::size_t>(id)].node;
  if (node->kind == TrayMenuNode::Kind::Separator || node->kind == TrayMenuNode::Kind::Submenu ||
      !node->enabled) {
    return;
  }
  // Passes the application's own string id, not the bus number. The reference points into
  // `state.menu`; it lasts through the callback because publish() only posts, so the menu cannot
  // be replaced until this handler has returned.
  if (self.events.menu_clicked) self.events.menu_clicked(node->id);
}

int menu_event(sd_bus_message* m, void* data, sd_bus_error*) {
  std::int32_t id = 0;
  const char* event = nullptr;
  const int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  clicked(*self_of(data), id, event ? event : "");
  return sd_bus_reply_method_return(m, "");
}

// Acts on each event as it is read, so if a later entry is malformed the clicks before it have
// already been delivered.
int menu_event_group(sd_bus_message* m, void* data, sd_bus_error*) {
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    // The data and timestamp are unused, but sd-bus leaves a container only after all its content
    // has been consumed.
    r = sd_bus_message_skip(m, "vu");
    if (r < 0) return r;
    sd_bus_message_exit_container(m);
    clicked(*self_of(data), id, event ? event : "");
  }
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  // An empty array in the place where ids that were not found would be listed; clicked() drops
  // those without reporting them.
  r = sd_bus_message_append(reply, "ai", 0);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Reports the opening of the root only. The reply is false, "no update needed"; if the callback
// publishes a new menu, that is announced later through LayoutUpdated.
int menu_about_to_show(sd_bus_message* m, void* data, sd_bus_error*) {
  Impl& self = *self_of(data);
  std::int32_t id = 0;
  const int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  if (id == 0 && self.events.menu_about_to_show) self.events.menu_about_to_show();
  return sd_bus_reply_method_return(m, "b", 0);
}

// Reads the array to its end and remembers whether 0 occurred, so the callback runs at most once
// per call: the ids 3, 0, 0 trigger it one time.
int menu_about_to_show_group(sd_bus_message* m, void* data, sd_bus_error*) {
  Impl& self = *self_of(data);
  int r = sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  std::int32_t id = 0;
  bool root = false;
  while ((r = sd_bus_message_read(m, "i", &id)) > 0) root = root || id == 0;
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  if (root && self.events.menu_about_to_show) self.events.menu_about_to_show();
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                  void*, sd_bus_error*) {
  const std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// All four properties are fixed, hence the CONST flags. As with the item, offset 0 hands the
// handlers the Impl itself.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// The match delivers owner changes for every name on the bus, so the watcher is picked out here.
// An empty new owner means the watcher has gone and there is nobody to register with; unreadable
// messages are ignored.
int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name != nullptr && std::string_view(name) == kWatcherName && new_owner != nullptr &&
      *new_owner != '\0') {
    self_of(data)->register_with_watcher();
  }
  return 0;
}

// Expects `r` as a negative errno value, the form sd-bus uses.
Status bus_error(std::string_view what, int r) {
  return fail(AppError::message(fmt::format("{}: {}", what, std::strerror(-r))));
}

}  // namespace

// Turns "save_as" into "save__as". Working byte by byte is fine for UTF-8, where the underscore
// byte never occurs inside a longer character.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

StatusNotifierHost::StatusNotifierHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusNotifierHost::~StatusNotifierHost() { stop(); }

Result<std::shared_ptr<StatusNotifierHost>> StatusNotifierHost::start(
    asio::any_io_executor executor, TrayHostEvents events, TrayHostState initial,
    const std::string& bus_address) {
  // On the heap from the start: `&s` is given to sd-bus below, and moving the unique_ptr into the
  // host later leaves that address valid.
  auto impl = std::make_unique<Impl>(std::move(executor), std::move(events));
  Impl& s = *impl;
  int r = 0;
  if (bus_address.empty()) {
    r = sd_bus_open_user(&s.bus);
  } else {
    r = sd_bus_new(&s.bus);
    if (r >= 0) r = sd_bus_set_address(s.bus, bus_address.c_str());
    // Must be set before sd_bus_start(): it makes sd-bus greet the other end as a message bus,
    // which assigns the connection its unique name. sd_bus_open_user() does this by itself.
    if (r >= 0) r = sd_bus_set_bus_client(s.bus, 1);
    if (r >= 0) r = sd_bus_start(s.bus);
  }
  if (r < 0) {
    if (s.bus != nullptr) s.bus = sd_bus_flush_close_unref(s.bus);
    s.closed = true;
    TRY_VOID(bus_error("no session bus", r));
  }
  // The process id keeps names of different processes apart. The suffix is fixed, so a second host
  // in the same process on the same bus asks for a name that is already taken and fails.
  s.name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // Impl has no destructor that releases the bus and no host exists yet to call stop(), so
  // failures after the connection is open have to close it here.
  const auto give_up = [&](std::string_view what, int code) -> Status {
    s.close();
    return bus_error(what, code);
  };
  if ((r = sd_bus_request_name(s.bus, s.name.c_str(), 0)) < 0) {
    TRY_VOID(give_up("the tray item's bus name", r));
  }
  sd_bus_slot* slot = nullptr;
  if ((r = sd_bus_add_object_vtable(s.bus, &slot, kItemPath, kItemInterface, kItemVtable, &s)) < 0) {
    TRY_VOID(give_up("the tray item object", r));
  }
  s.slots.push_back(slot);
  if ((r = sd_bus_add_object_vtable(s.bus, &slot, kMenuPath, kMenuInterface, kMenuVtable, &s)) < 0) {
    TRY_VOID(give_up("the tray menu object", r));
  }
  s.slots.push_back(slot);
  // Installed before the registration call, so a watcher that appears in between is not missed.
  if ((r = sd_bus_match_signal(s.bus, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, &s)) <
      0) {
    TRY_VOID(give_up("the watcher's owner changes", r));
  }
  s.slots.push_back(slot);
  // Asio closes the descriptor it holds and sd-bus closes its own, so each needs a separate one.
  const int fd = ::dup(sd_bus_get_fd(s.bus));
  if (fd < 0) {
    TRY_VOID(give_up("the bus descriptor", -errno));
  }
  s.descriptor.assign(fd);
  // Fills `state` and `flat` before the first pump(), so the first requests already find the
  // title, the icon and at least the root entry.
  s.replace_state(std::move(initial));
  s.register_with_watcher();
  // Built with new because the constructor is private, out of make_shared's reach. The host has to
  // live in a shared_ptr for weak_from_this() in publish() to work.
  std::shared_ptr<StatusNotifierHost> host(new StatusNotifierHost(std::move(impl)));
  Impl* raw = host->impl_.get();
  // The registration reply is handled once pump() runs. From here on the bus is used on the
  // strand.
  asio::post(raw->strand, [raw] { raw->pump(); });
  return host;
}

// The queued update holds a weak reference, so it does not keep the host alive; if the host is
// gone by then, the state is dropped.
void StatusNotifierHost::publish(TrayHostState state) {
  std::weak_ptr<StatusNotifierHost> weak = weak_from_this();
  asio::post(impl_->strand, [weak, state = std::move(state)]() mutable {
    if (auto self = weak.lock()) self->impl_->apply(std::move(state));
  });
}

// The name is set in start() before the host exists and is not changed afterwards, not even by
// close().
const std::string& StatusNotifierHost::service_name() const { return impl_->name; }

std::uint64_t StatusNotifierHost::registrations() const { return impl_->registrations.load(); }

void StatusNotifierHost::stop() {
  if (!impl_ || impl_->closed) return;
  Impl* raw = impl_.get();
  // Posting and waiting here would block the strand on a handler queued behind the current one.
  // This case arises when a callback calls stop(), or when a publish handler drops the last
  // reference and the destructor runs on the strand.
  if (raw->strand.running_in_this_thread()) {
    raw->close();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(raw->strand, [raw, done] {
    raw->close();
    done->set_value();
  });
  // An executor that no longer runs (the process is ending) cannot close on its strand; the
  // connection then goes with the process.
  if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    TLOG_WARN(kStatusNotifierLog, "[Tray] 关闭会话总线连接超时");
  }
}

}  // namespace tallowby::platform
