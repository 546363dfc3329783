// The top bar's tabs: which show, which are enabled, which is active.
import type { Module } from '$lib/stores/app';
import type { MessageKey } from '$lib/i18n';

export type TabId = 'scan' | 'finish' | 'library' | 'roll' | 'develop' | 'export';

export interface Tab {
  id: TabId;
  /** Catalog key of the label. */
  label: MessageKey;
  enabled: boolean;
  active: boolean;
}

export interface TabInput {
  module: Module;
  scanRoll: string;
  readyRoll: string;
  hasImages: boolean;
  hasDeveloped: boolean;
}

/** The tabs in order; "Ready to save" only while the ready roll is the roll being scanned. */
export function tabs(s: TabInput): Tab[] {
  const ready = s.readyRoll !== '' && s.readyRoll === s.scanRoll;
  const list: Tab[] = [
    {
      id: 'scan',
      label: 'app.tab.scan',
      enabled: true,
      active: s.module === 'scan' || (s.module === 'finish' && !ready)
    }
  ];
  if (ready) list.push({ id: 'finish', label: 'app.tab.finish', enabled: true, active: s.module === 'finish' });
  list.push(
    { id: 'library', label: 'app.tab.library', enabled: true, active: s.module === 'library' },
    { id: 'roll', label: 'app.tab.roll', enabled: s.hasImages, active: s.module === 'roll' },
    { id: 'develop', label: 'app.tab.develop', enabled: s.hasImages, active: s.module === 'develop' },
    { id: 'export', label: 'app.tab.export', enabled: s.hasDeveloped, active: false }
  );
  return list;
}
