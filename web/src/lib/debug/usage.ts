// Usage events go out only when the user allowed them (the preference
// `telemetry` was "on" at start-up); a failure is ignored.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import { telemetryOn } from '$lib/stores/app';

export function sendUsageEvent(name: string, props?: unknown): void {
  if (!get(telemetryOn)) return;
  client.telemetryEvent(name, props ?? null).catch(() => {});
}
