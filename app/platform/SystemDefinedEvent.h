#pragma once

#include <QEvent>

#include <cstdint>

namespace ondabar {

// A system-defined event as the media keys produce it: type 14, subtype 8 (auxiliary control
// buttons) and a data word whose low 32 bits are laid out as
//   bits 16-31 key code (16 play/pause, 17, 18, 19 fast-forward, 20 rewind)
//   bits  8-15 key state (0x0A key down; 0x0B key up)
//   bit      0 repeat flag
struct SystemDefinedEvent {
    static constexpr int16_t kType = 14;
    static constexpr int16_t kAuxControlButtons = 8;
    static constexpr int32_t kKeyPlay = 16;
    static constexpr int32_t kKeyNext = 17;
    static constexpr int32_t kKeyPrevious = 18;
    static constexpr int32_t kKeyFast = 19;
    static constexpr int32_t kKeyRewind = 20;
    static constexpr int32_t kKeyDown = 0x0A;
    static constexpr int32_t kKeyUp = 0x0B;

    int16_t type = kType;
    int16_t subtype = kAuxControlButtons;
    int64_t data1 = 0;

    static constexpr int64_t data1For(int32_t keyCode, int32_t keyState, bool repeat = false) {
        return (static_cast<int64_t>(keyCode) << 16) | (static_cast<int64_t>(keyState & 0xFF) << 8) |
               (repeat ? 1 : 0);
    }
    static SystemDefinedEvent mediaKey(int32_t keyCode, int32_t keyState = kKeyDown, bool repeat = false) {
        return SystemDefinedEvent{kType, kAuxControlButtons, data1For(keyCode, keyState, repeat)};
    }
};

// The Qt event that carries a SystemDefinedEvent to the application object.
class SystemDefinedQEvent : public QEvent {
public:
    explicit SystemDefinedQEvent(const SystemDefinedEvent& event)
        : QEvent(qtType())
        , systemEvent(event) {}
    static QEvent::Type qtType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    SystemDefinedEvent systemEvent;
};

} // namespace ondabar
