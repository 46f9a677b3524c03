// Start-up and the main loop; filled in by the core.
