/*
 * Builds a processor under JUCE's initialiser and checks the name it reports.
 */
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

TEST (Processor, ReportsItsName)
{
    juce::ScopedJuceInitialiser_GUI juce;
    dravik::DravikAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Mornell");
}
