// Owner of the test programs' precompiled header; it has no tests itself.
