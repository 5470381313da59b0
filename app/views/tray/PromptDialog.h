#pragma once

#include "app/Prompt.h"

#include <QDialog>

#include <vector>

class QLineEdit;

namespace ondabar {

// A prompt (app/Prompt.h) as a small dialog: its message, one line edit per field, OK and Cancel.
// It answers once (OK: the fields' texts; Cancel, Esc or closing it: nothing) and deletes itself.
// Main thread.
class PromptDialog final : public QDialog {
    Q_OBJECT
public:
    explicit PromptDialog(Prompt prompt);
    ~PromptDialog() override;

private:
    void answer(bool accepted);

    Prompt prompt_;
    std::vector<QLineEdit*> edits_; // children of the dialog
    bool answered_ = false;
};

} // namespace ondabar
