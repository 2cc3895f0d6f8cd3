// The precompiled header of the test programs is made with this file's
// target (quorvel_use_test_pch); the file itself holds nothing.
