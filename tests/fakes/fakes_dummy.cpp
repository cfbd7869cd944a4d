// Keeps the fakes library non-empty while fakes are added.
