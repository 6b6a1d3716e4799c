/*
 * Turns a list of presets into a popup of custom rows and the chosen row back into the combo box's
 * selection. showPopup fetches the entries afresh, buildPresetMenu gives each one its position
 * plus one as item id, and finishPopup passes the picked id to the box, whose change callback
 * tells the owner. Deleting takes a separate path: the row's button closes the menu and then calls
 * onDeleteRequested with the name, so no item is selected. Both paths end after showPopup has
 * returned, so they reach the box through weak references.
 */
#include "gui/PresetComboBox.h"

#include "presets/EqTextRules.h"

namespace dravik
{

using textrules::utf8;

// The false passed to the base turns off automatic triggering: a click picks the row only because
// mouseUp calls triggerMenuItem.
PresetComboBox::Row::Row (juce::String presetName,
                          bool canBeDeleted,
                          std::function<void()> onDelete,
                          std::function<void (std::function<void()>)> scheduleAction)
    : juce::PopupMenu::CustomComponent (false), name (std::move (presetName)), deletable (canBeDeleted)
{
    if (! deletable)
        return;

    deleteButton.setButtonText (utf8 ("删除"));
    deleteButton.setTooltip (utf8 ("删除这个预设"));
    deleteButton.onClick = [onDelete = std::move (onDelete), scheduleAction = std::move (scheduleAction)] {
        // Runs after the click was handled: the menu that owns this row is gone by then.
        auto action = [onDelete] {
            juce::PopupMenu::dismissAllActiveMenus();

            if (onDelete)
                onDelete();
        };

        // Rows built by buildPresetMenu pass no scheduler, so their deletions go through the
        // message queue.
        if (scheduleAction)
            scheduleAction (std::move (action));
        else
            juce::MessageManager::callAsync (std::move (action));
    };
    addAndMakeVisible (deleteButton);
}

PresetComboBox::Row::~Row() = default;

void PresetComboBox::Row::mouseUp (const juce::MouseEvent&)
{
    triggerMenuItem();
}

void PresetComboBox::Row::resized()
{
    auto area = getLocalBounds();
    // A row of 190 by 26 leaves 174 by 22 inside the margins; with the 46 wide button taken off,
    // the name gets 128.
    area = area.withSizeKeepingCentre (std::max (0, area.getWidth() - 16), std::max (0, area.getHeight() - 4));
    textArea = area;

    if (deletable)
    {
        deleteButton.setBounds (textArea.removeFromRight (std::min (46, textArea.getWidth())));
    }
}

void PresetComboBox::Row::paint (juce::Graphics& g)
{
    auto& rowLookAndFeel = getLookAndFeel();
    const auto highlighted = isItemHighlighted();

    g.fillAll (rowLookAndFeel.findColour (highlighted ? juce::PopupMenu::highlightedBackgroundColourId
                                                   : juce::PopupMenu::backgroundColourId));
    g.setColour (rowLookAndFeel.findColour (highlighted ? juce::PopupMenu::highlightedTextColourId
                                                     : juce::PopupMenu::textColourId));
    g.setFont (juce::Font (13.5f));
    g.drawText (name, textArea, juce::Justification::centredLeft, true);
}

void PresetComboBox::Row::getIdealSize (int& width, int& height)
{
    width = idealWidth;
    height = idealHeight;
}

PresetComboBox::PresetComboBox() : juce::ComboBox (juce::String())
{
}

PresetComboBox::~PresetComboBox() = default;

juce::PopupMenu PresetComboBox::buildPresetMenu (const std::vector<Entry>& entries)
{
    juce::PopupMenu menu;

    if (entries.empty())
    {
        // Disabled, so its id 1 cannot come back as a choice of the first preset.
        menu.addItem (1, utf8 ("（没有可用的预设）"), false, false);
        return menu;
    }

    const juce::WeakReference<PresetComboBox> box (this);

    for (size_t i = 0; i < entries.size(); ++i)
    {
        const auto& entry = entries[i];
        auto onDelete = [box, name = entry.name] {
            if (box != nullptr && box->onDeleteRequested)
                box->onDeleteRequested (name);
        };

        // Ids start at 1 because a menu closed without a choice answers 0.
        menu.addCustomItem ((int) i + 1, std::make_unique<Row> (entry.name, entry.deletable, std::move (onDelete), nullptr), nullptr, entry.name);
    }

    return menu;
}

juce::PopupMenu::Options PresetComboBox::makeMenuOptions()
{
    return juce::PopupMenu::Options()
        .withTargetComponent (this)
        .withMinimumWidth (std::max (getWidth(), minimumMenuWidth))
        .withStandardItemHeight (Row::idealHeight);
}

void PresetComboBox::showPopup()
{
    if (! getEntries)
    {
        juce::ComboBox::showPopup();
        return;
    }

    auto menu = buildPresetMenu (getEntries());
    const juce::WeakReference<PresetComboBox> box (this);

    menu.showMenuAsync (makeMenuOptions(), [box] (int result) {
        if (box != nullptr)
            box->finishPopup (result);
    });
}

void PresetComboBox::finishPopup (int result)
{
    // Done for a cancelled menu too: while the base class still counts its popup as active,
    // another click would not open it.
    if (isPopupActive())
        hidePopup();

    if (result <= 0)
        return;

    // The id is looked up among the box's own items, so these must be numbered in the order of
    // getEntries.
    setSelectedId (result, juce::sendNotificationSync);
}

} // namespace dravik
