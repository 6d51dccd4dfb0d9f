// Placeholder translation unit while the protocol has no messages.
