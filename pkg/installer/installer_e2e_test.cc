// Tests land with the run sequence.
