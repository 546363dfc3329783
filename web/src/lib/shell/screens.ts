// The screen shown for each value of `module`. A screen plugs in by replacing
// its entry here; any value without an entry shows One photo.
import type { Component } from 'svelte';
import type { Module } from '$lib/stores/app';
import Develop from '$lib/screens/Develop.svelte';
import Finish from '$lib/screens/Finish.svelte';
import Library from '$lib/screens/Library.svelte';
import Roll from '$lib/screens/Roll.svelte';
import Scan from '$lib/screens/Scan.svelte';

export const SCREENS: Record<Module, Component> = {
  scan: Scan,
  finish: Finish,
  library: Library,
  roll: Roll,
  develop: Develop
};

export function screenFor(m: string): Component {
  return Object.prototype.hasOwnProperty.call(SCREENS, m) ? SCREENS[m as Module] : Develop;
}
