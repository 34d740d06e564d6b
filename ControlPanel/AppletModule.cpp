// The applet module, olvane.cpl. Its Control Panel entry comes with the
// applet's windows; until then the module carries the applet's version
// record, which the applet shows for itself.
