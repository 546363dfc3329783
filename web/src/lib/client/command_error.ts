// What a failed command gives the page, and the record "export_finish"
// carries in its "x-meta" header. The command table itself
// (command_table.ts) is generated from the native one.
import type { ExportFormat, MetaOverride } from './types';

/** A command that failed: its name, the native sentence and the HTTP status. */
export class CommandError extends Error {
  readonly command: string;
  readonly sentence: string;
  /** 400 for a name or argument error, 500 for a body's error, 0 when nothing answered. */
  readonly status: number;

  constructor(command: string, sentence: string, status: number) {
    super(sentence);
    this.name = 'CommandError';
    this.command = command;
    this.sentence = sentence;
    this.status = status;
  }

  /** The sentence itself, as the page shows it. */
  override toString(): string {
    return this.sentence;
  }
}

/** The JSON inside the "x-meta" header of "export_finish". */
export interface ExportFinishMeta {
  id: string;
  outPath: string;
  readback: { w?: number; h?: number; bit16?: boolean };
  format: ExportFormat;
  metaOverride: MetaOverride | null;
}
