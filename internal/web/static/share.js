// The visitor's entry of a shared link: filled in by the next change.
