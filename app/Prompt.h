#pragma once

// A question for the user with a few text fields ("Add station": its URL and its name), which the
// view that shows the menu presents its own way: the tray as a small dialog, the terminal as one
// line per field. `message` is shown above the fields (the reason an earlier answer was refused).
// Exactly one of the answers comes back, later, on the main thread: the fields' texts, or nothing
// when the user cancelled.
//
// Header-only: the tray module presents prompts without linking the program.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace ondabar {

struct PromptField {
    QString label; // "URL"
    QString text;  // what the field holds at first
    bool optional = false;
};

struct Prompt {
    QString title;   // "Add station"
    QString message; // may be empty
    std::vector<PromptField> fields;
    std::function<void(std::optional<std::vector<QString>> answers)> answered;
};

// Shows prompts. Main thread.
class PromptPresenter {
public:
    virtual ~PromptPresenter() = default;
    virtual void present(Prompt prompt) = 0;
};

} // namespace ondabar
