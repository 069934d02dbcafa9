// Removed once the platform sources land.
