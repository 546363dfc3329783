// The screen shown for each value of `module`. A screen plugs in by replacing
// its entry here; any value without an entry shows One photo.
import type { Component } from 'svelte';
import { cubicOut } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';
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

/**
 * A new screen rises from 10 px below while fading in, over 220 ms with a
 * cubic ease-out. Unlike `fly` it reads no computed style: that read would
 * run a style pass over a screen of thousands of cells before its first frame.
 */
export function screenEnter(_node: Element): TransitionConfig {
  return { duration: 220, easing: cubicOut, css: (t, u) => `transform: translate(0px, ${u * 10}px); opacity: ${t}` };
}
