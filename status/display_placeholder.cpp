// Placeholder: the display layer is being built.
