const en: Record<string, string> = {
  'app.about.ariaLabel': 'About Vantrel',
  'app.tab.library': 'Library',
  'app.tab.scan': 'Scan',
  'app.tab.ready': 'Ready to save',
  'app.tab.develop': 'Whole roll',
  'app.tab.tune': 'One photo',
  'app.tab.export': 'Export',
  'app.settings.ariaLabel': 'Settings',
  'app.debug.exportAriaLabel': 'Export debug log',
  'app.debug.exported': 'Debug log exported',
  'app.debug.exportFailed': 'Could not export debug log'
};
export default en;
