# The equalizer's folders in their one-way order: each may include its own folder and those before
# it, never one after it. Read by the layer check (MornellLayers.cmake) and the grouping of the
# shared code's units (mornell_group_units_by_layer).
set(MORNELL_LAYERS params dsp processor presets platform gui standalone)
