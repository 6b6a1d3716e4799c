// The knob's value box on a display: opening it takes the keyboard focus, which only a knob on the
// screen can take (as any knob a user double-clicks is).
#include "GuiHarness.h"
#include "gui/KnobSlider.h"
#include "gui/LookAndFeel.h"
#include "tests/XErrorTolerance.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::guitest;

namespace
{
// Before main, which starts the framework's GUI side.
[[maybe_unused]] const bool xErrorsTolerated = (test::tolerateXErrors(), true);
} // namespace

TEST (KnobMouse, DoubleClickOpensTheCentredValueBoxOtherwiseReturnsToDefault)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "no display (xvfb-run is missing)";

    gui::LookAndFeel lookAndFeel;
    for (const bool centredValue : { true, false })
    {
        SCOPED_TRACE (centredValue ? "centred" : "plain");
        gui::KnobSlider knob;
        setUpKnob (knob, lookAndFeel, centredValue);
        knob.setRange (-12.0, 12.0);
        knob.setDoubleClickReturnValue (true, 0.0);
        knob.setValue (6.0);
        knob.setSize (90, 90);
        knob.addToDesktop (0);
        knob.setVisible (true);
        ASSERT_TRUE (knob.isShowing());

        auto* box = dynamic_cast<juce::Label*> (knob.getChildComponent (0));
        ASSERT_NE (box, nullptr);
        knob.mouseDoubleClick (makeMouseEvent (knob, { { 45, centredValue ? 45.0f : 30.0f }, juce::ModifierKeys::leftButtonModifier, 2 }));
        EXPECT_EQ (box->isBeingEdited(), centredValue);
        EXPECT_DOUBLE_EQ (knob.getValue(), centredValue ? 6.0 : 0.0);
        box->hideEditor (true);
    }
}
