import { describe, expect, it } from 'vitest';
import { scanReportName, sizeText } from './settings';

describe('size text', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 * 3.25, '3.3 MB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [2 * 1024 ** 5, '2048.0 TB']
  ])('%d bytes → %s', (bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });
});

describe('scan report name', () => {
  it('carries the date in UTC', () => {
    expect(scanReportName(new Date(Date.UTC(2026, 0, 2, 23, 59)))).toBe('vantrel-scan-report-2026-01-02.txt');
  });
});
