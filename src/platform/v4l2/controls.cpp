// Camera controls: descriptions through QUERY_EXT_CTRL (QUERYCTRL on older
// drivers), values through the extended control calls.

#include <cerrno>
#include <cstring>

#include "platform/v4l2/internal.hpp"

namespace ombrix::v4l2 {
namespace {

// Fails the build unless the library's control ids equal the kernel's, so they go to the ioctls
// unchanged.
static_assert(
    cid::brightness == V4L2_CID_BRIGHTNESS && cid::contrast == V4L2_CID_CONTRAST &&
    cid::saturation == V4L2_CID_SATURATION && cid::exposure == V4L2_CID_EXPOSURE &&
    cid::gain == V4L2_CID_GAIN &&
    cid::white_balance_temperature == V4L2_CID_WHITE_BALANCE_TEMPERATURE &&
    cid::sharpness == V4L2_CID_SHARPNESS && cid::exposure_absolute == V4L2_CID_EXPOSURE_ABSOLUTE &&
    cid::pan_relative == V4L2_CID_PAN_RELATIVE && cid::tilt_relative == V4L2_CID_TILT_RELATIVE &&
    cid::pan_absolute == V4L2_CID_PAN_ABSOLUTE && cid::tilt_absolute == V4L2_CID_TILT_ABSOLUTE &&
    cid::focus_absolute == V4L2_CID_FOCUS_ABSOLUTE &&
    cid::focus_relative == V4L2_CID_FOCUS_RELATIVE && cid::focus_auto == V4L2_CID_FOCUS_AUTO &&
    cid::zoom_absolute == V4L2_CID_ZOOM_ABSOLUTE && cid::zoom_relative == V4L2_CID_ZOOM_RELATIVE);

// Always eight hex digits: 0x1f gives "0x0000001f".
std::string hex_id(std::uint32_t id) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x";
  // One nibble per step, highest first, from shift 28 down to 0.
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(id >> shift) & 0xf];
  return text;
}

// The answer of either query call, in the extended form.
Result<v4l2_query_ext_ctrl, int> query(Camera::State& camera, std::uint32_t id) {
  // The extended query is tried first; only ENOTTY, the call being unknown to the driver, leads to
  // QUERYCTRL; other errors such as EINVAL for an unknown id are returned unchanged.
  v4l2_query_ext_ctrl extended{};
  extended.id = id;
  int error = camera.control(VIDIOC_QUERY_EXT_CTRL, &extended);
  if (error == 0) return extended;
  if (error != ENOTTY) return fail(error);

  v4l2_queryctrl old{};
  old.id = id;
  if (int old_error = camera.control(VIDIOC_QUERYCTRL, &old)) return fail(old_error);
  // Recasts the old answer in the extended shape, so callers handle one form only.
  extended = {};
  extended.id = old.id;
  extended.type = old.type;
  std::memcpy(extended.name, old.name, sizeof old.name);
  extended.minimum = old.minimum;
  extended.maximum = old.maximum;
  extended.step = static_cast<std::uint64_t>(old.step);
  extended.default_value = old.default_value;
  extended.flags = old.flags;
  // Old-style controls hold a single element: 8 bytes for INTEGER64, 4 for the rest.
  extended.elems = 1;
  extended.elem_size = old.type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
  return extended;
}

// Menus count as integers; their value is the index of the chosen entry.
bool is_integer_type(std::uint32_t type) {
  switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER64:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
    case V4L2_CTRL_TYPE_U8:
    case V4L2_CTRL_TYPE_U16:
    case V4L2_CTRL_TYPE_U32:
      return true;
    default:
      return false;
  }
}

// Controls with a payload carry their value behind ptr and size rather than in value or value64;
// U8, U16 and U32 always do.
bool has_payload(const v4l2_query_ext_ctrl& description) {
  return (description.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) != 0 ||
         description.type == V4L2_CTRL_TYPE_U8 || description.type == V4L2_CTRL_TYPE_U16 ||
         description.type == V4L2_CTRL_TYPE_U32;
}

// Compound controls carry their value behind a pointer; one element is what
// an integer description can show.
std::int64_t first_element(const std::vector<std::uint8_t>& payload, std::uint32_t type) {
  // Reads in native byte order; current_value pads the payload to at least 4 bytes, so each read
  // is in bounds.
  switch (type) {
    case V4L2_CTRL_TYPE_U8:
      return payload[0];
    case V4L2_CTRL_TYPE_U16: {
      std::uint16_t value;
      std::memcpy(&value, payload.data(), sizeof value);
      return value;
    }
    default: {
      std::uint32_t value;
      std::memcpy(&value, payload.data(), sizeof value);
      return value;
    }
  }
}

// A payload control gets a zeroed buffer of elem_size times elems, elems 0 read as 1, padded to 4
// bytes: a U8 array of 3 gives size 3 and a 4-byte buffer.
Result<std::int64_t> current_value(Camera::State& camera, const v4l2_query_ext_ctrl& description) {
  v4l2_ext_control one{};
  one.id = description.id;
  std::vector<std::uint8_t> payload;
  if (has_payload(description)) {
    std::size_t size =
        std::size_t{description.elem_size} * std::max<std::uint32_t>(description.elems, 1);
    payload.assign(std::max<std::size_t>(size, 4), 0);
    // The driver is told the unpadded size.
    one.size = static_cast<std::uint32_t>(size);
    one.ptr = payload.data();
  }
  v4l2_ext_controls request{};
  request.which = V4L2_CTRL_WHICH_CUR_VAL;
  request.count = 1;
  request.controls = &one;
  int error = camera.control(VIDIOC_G_EXT_CTRLS, &request);
  // Falls back to G_CTRL only when the extended call is unknown and the value fits G_CTRL's 32-bit
  // field.
  if (error == ENOTTY && !has_payload(description) &&
      description.type != V4L2_CTRL_TYPE_INTEGER64) {
    v4l2_control old{description.id, 0};
    error = camera.control(VIDIOC_G_CTRL, &old);
    if (error == 0) return std::int64_t{old.value};
  }
  if (error != 0)
    return fail(os_error("VIDIOC_G_EXT_CTRLS for control " + hex_id(description.id), error));
  if (has_payload(description)) return first_element(payload, description.type);
  if (description.type == V4L2_CTRL_TYPE_INTEGER64) return std::int64_t{one.value64};
  return std::int64_t{one.value};
}

// Disabled controls fail; integer and boolean kinds read their current value, and any other type
// becomes OtherControl without one.
Result<ControlDescription> describe(Camera::State& camera, const v4l2_query_ext_ctrl& description) {
  if (description.flags & V4L2_CTRL_FLAG_DISABLED)
    return fail("control " + hex_id(description.id) + " is disabled");
  if (is_integer_type(description.type)) {
    auto value = current_value(camera, description);
    if (!value) return fail(std::move(value.error()));
    return ControlDescription{IntegerControl{description.minimum, description.maximum,
                                             static_cast<std::int64_t>(description.step),
                                             description.default_value, *value}};
  }
  if (description.type == V4L2_CTRL_TYPE_BOOLEAN) {
    auto value = current_value(camera, description);
    if (!value) return fail(std::move(value.error()));
    // Any nonzero value counts as true.
    return ControlDescription{BooleanControl{description.default_value != 0, *value != 0}};
  }
  return ControlDescription{OtherControl{}};
}

}  // namespace

// EINVAL from the query means no such control; other errors keep their errno text.
Result<ControlDescription> Camera::read_control(std::uint32_t id) {
  auto description = query(*state_, id);
  if (!description) {
    if (description.error() == EINVAL) return fail("the camera has no control " + hex_id(id));
    return fail(os_error("VIDIOC_QUERY_EXT_CTRL for control " + hex_id(id), description.error()));
  }
  return describe(*state_, *description);
}

// Queries first to learn the type, which decides the field that carries the value.
Status<> Camera::set_control(std::uint32_t id, std::int64_t value) {
  State& camera = *state_;
  auto description = query(camera, id);
  if (!description) {
    if (description.error() == EINVAL) return fail("the camera has no control " + hex_id(id));
    return fail(os_error("VIDIOC_QUERY_EXT_CTRL for control " + hex_id(id), description.error()));
  }
  v4l2_ext_control one{};
  one.id = id;
  std::vector<std::uint8_t> payload;
  if (has_payload(*description)) {
    // Only the first element is written: the value is narrowed to 32 bits and its first
    // min(elem_size, 4) bytes in memory order are copied.
    std::size_t size = description->elem_size;
    payload.assign(std::max<std::size_t>(size, 4), 0);
    auto narrow = static_cast<std::uint32_t>(value);
    std::memcpy(payload.data(), &narrow, std::min<std::size_t>(size, sizeof narrow));
    one.size = static_cast<std::uint32_t>(size);
    one.ptr = payload.data();
  } else if (description->type == V4L2_CTRL_TYPE_INTEGER64) {
    one.value64 = value;
  } else {
    // The value is truncated to 32 bits; its range is left for the driver to judge.
    one.value = static_cast<std::int32_t>(value);
  }
  v4l2_ext_controls request{};
  request.which = V4L2_CTRL_WHICH_CUR_VAL;
  request.count = 1;
  request.controls = &one;
  int error = camera.control(VIDIOC_S_EXT_CTRLS, &request);
  // Same fallback as on reading: S_CTRL only when the extended call is unknown and the value fits
  // 32 bits.
  if (error == ENOTTY && !has_payload(*description) &&
      description->type != V4L2_CTRL_TYPE_INTEGER64) {
    v4l2_control old{id, static_cast<std::int32_t>(value)};
    error = camera.control(VIDIOC_S_CTRL, &old);
  }
  if (error != 0) return fail(os_error("VIDIOC_S_EXT_CTRLS", error));
  return Done{};
}

// Each query with the NEXT flags answers the control after `id`, and the flags alone give the
// first; the walk ends at the first failed query, and controls that cannot be described are left
// out silently.
std::vector<std::pair<std::uint32_t, ControlDescription>> Camera::controls() {
  State& camera = *state_;
  std::vector<std::pair<std::uint32_t, ControlDescription>> found;
  std::uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  for (;;) {
    auto description = query(camera, next);
    if (!description) break;
    std::uint32_t id = description->id;
    next = id | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    // Class headings group controls in user interfaces; they are not controls.
    if (description->type == V4L2_CTRL_TYPE_CTRL_CLASS) continue;
    // A write-only control has no current value to read.
    if (description->flags & V4L2_CTRL_FLAG_WRITE_ONLY) continue;
    auto described = describe(camera, *description);
    if (described) found.emplace_back(id, *described);
  }
  return found;
}

}  // namespace ombrix::v4l2
