#pragma once

// The main view's preset chooser: a combo box whose popup asks the owner for the presets and
// shows one row per preset, with a "删除" button on the rows that may be deleted.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace dravik
{

class PresetComboBox : public juce::ComboBox
{
public:
    struct Entry
    {
        juce::String name;
        bool deletable = false;
    };

    class Row : public juce::PopupMenu::CustomComponent
    {
    public:
        static constexpr int idealWidth = 190;
        static constexpr int idealHeight = 26;

        Row (juce::String presetName,
             bool canBeDeleted,
             std::function<void()> onDelete,
             std::function<void (std::function<void()>)> scheduleAction);
        ~Row() override;

        void mouseUp (const juce::MouseEvent& event) override;
        void paint (juce::Graphics& g) override;
        void resized() override;
        void getIdealSize (int& width, int& height) override;

        const juce::String name;
        const bool deletable;
        juce::TextButton deleteButton;

        // Where the name is drawn: the row less its margins and, when deletable, the button.
        juce::Rectangle<int> getTextArea() const noexcept { return textArea; }

    private:
        juce::Rectangle<int> textArea;
    };

    PresetComboBox();
    ~PresetComboBox() override;

    void showPopup() override;

    std::function<std::vector<Entry>()> getEntries;
    std::function<void (const juce::String&)> onDeleteRequested;

    // The steps of showPopup, open so the chooser can be checked without a screen.
    juce::PopupMenu buildPresetMenu (const std::vector<Entry>& entries);
    juce::PopupMenu::Options makeMenuOptions();
    void finishPopup (int result);

    static constexpr int minimumMenuWidth = 190;

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetComboBox)
    JUCE_DECLARE_NON_COPYABLE (PresetComboBox)
};

} // namespace dravik
